// How many processors this process may use: the processors of its CPU set
// (what `taskset` or a container's cpuset gives it), and no more than its
// cgroup's CPU quota allows (a quota of 1.5 processors counts as 2), the
// smaller of the two. Every count of threads or worker processes the
// programs size by the machine starts from this figure, so a sandbox, a
// container or a CI runner limited to a few processors is not oversubscribed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace processors {

// The processors this process may use, at least 1; nothing when the system
// tells neither its CPU set nor its processor count.
std::optional<long> usable();

// The CPU quota of the cgroups of this process, in whole processors rounded
// up, the smallest along the way from its own cgroup to its hierarchy's
// root; nothing when none sets a quota. `mountinfo` and `own_cgroups` are
// the texts of /proc/self/mountinfo and /proc/self/cgroup; the mount points
// they name are looked up below `root` (tests give a folder of their own).
// Both the unified hierarchy (cpu.max) and the older cpu controller
// (cpu.cfs_quota_us over cpu.cfs_period_us) are read.
std::optional<long> quota(std::string_view mountinfo, std::string_view own_cgroups,
                          const std::filesystem::path& root = "/");

// Whole processors of a quota over a period, rounded up; nothing for no
// quota ("max", a negative quota) or text that is not two positive integers.
std::optional<long> quota_processors(std::string_view quota_text, std::string_view period_text);

}  // namespace processors
