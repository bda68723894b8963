/*
 * Works out a processor count from two limits, the scheduler's CPU set and the cgroup CPU quota,
 * and takes the smaller. The quota side matches each mounted hierarchy with this process's path in
 * it, then reads the quota files from that cgroup up to the mount. Text that cannot be read or
 * parsed counts as no limit, so it never lowers the result.
 */
#include "core/processors.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/textfmt.hpp"

namespace processors {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view l : split(text, '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processors of this process's CPU set; the set may be larger than
// the default cpu_set_t on machines with many processors.
std::optional<long> cpu_set_size() {
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // up to 1,048,576 until it fits. Another error ends the search at once.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const long count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      // An empty set is reported as unknown, so usable() falls back to the online count instead of
      // returning 0.
      return count > 0 ? std::optional<long>(count) : std::nullopt;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// One hierarchy that can hold a CPU quota: where it is mounted, the part
// of the hierarchy that the mount shows, and whether it is the unified one.
struct Hierarchy {
  std::string mount_point, mount_root;
  bool unified = false;
};

std::vector<Hierarchy> cpu_hierarchies(std::string_view mountinfo) {
  std::vector<Hierarchy> out;
  for (std::string_view line : lines(mountinfo)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    // Before the dash, field 3 is the mount's root within the hierarchy and field 4 the mount
    // point. The number of optional fields after them varies, so the line is cut at " - " first.
    // After it come the type, the source and the options.
    const auto fields = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    Hierarchy h{std::string(fields[4]), std::string(fields[3]), tail[0] == "cgroup2"};
    if (tail[0] == "cgroup2") {
      out.push_back(std::move(h));
    } else if (tail[0] == "cgroup") {
      // Whole names are compared, so a hierarchy with only cpuset or cpuacct is not mistaken for
      // one with cpu.
      const auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) out.push_back(std::move(h));
    }
  }
  return out;
}

// This process's cgroup in the unified hierarchy ("0::/path") or in the
// hierarchy of the cpu controller ("3:cpu,cpuacct:/path").
std::optional<std::string> own_cgroup(std::string_view own_cgroups, bool unified) {
  for (std::string_view line : lines(own_cgroups)) {
    const std::size_t a = line.find(':');
    // Only the first two colons separate fields; a colon inside the cgroup path stays part of it.
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const auto names = split(controllers, ',');
    const bool match = unified ? (line.substr(0, a) == "0" && controllers.empty())
                               : std::find(names.begin(), names.end(), "cpu") != names.end();
    if (match) return std::string(line.substr(b + 1));
  }
  return std::nullopt;
}

std::optional<long> level_quota(const fs::path& dir, bool unified) {
  if (unified) {
    const auto text = read_small(dir / "cpu.max");
    if (!text) return std::nullopt;
    const auto parts = split(textfmt::strip(*text), ' ');
    // A valid cpu.max holds two words, for example "250000 100000", or "max 100000" when
    // unlimited. The word max then fails to parse as a number and gives no quota.
    if (parts.size() != 2) return std::nullopt;
    return quota_processors(parts[0], parts[1]);
  }
  const auto q = read_small(dir / "cpu.cfs_quota_us");
  const auto p = read_small(dir / "cpu.cfs_period_us");
  if (!q || !p) return std::nullopt;
  return quota_processors(*q, *p);
}

}  // namespace

std::optional<long> quota_processors(std::string_view quota_text, std::string_view period_text) {
  const auto q = textfmt::parse_int(quota_text);
  const auto p = textfmt::parse_int(period_text);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  // Adding the period less one rounds the division up: 150000 over 100000 gives 249999 / 100000 =
  // 2. Both values are positive here, so the result is at least 1.
  return static_cast<long>(std::max<std::int64_t>(1, (*q + *p - 1) / *p));
}

std::optional<long> quota(std::string_view mountinfo, std::string_view own_cgroups, const fs::path& root) {
  std::optional<long> smallest;
  for (const Hierarchy& h : cpu_hierarchies(mountinfo)) {
    const auto path = own_cgroup(own_cgroups, h.unified);
    if (!path) continue;
    // The part of the path below what the mount shows (in a container whose
    // cgroup namespace is its own, the mount shows its root as "/").
    std::string_view below(*path);
    if (h.mount_root != "/") {
      // A path outside the part that is mounted has no files to read here, so the hierarchy is
      // skipped.
      if (below.rfind(h.mount_root, 0) != 0) continue;
      below.remove_prefix(h.mount_root.size());
    }
    // The leading slash is dropped first, because appending an absolute path would replace `root`
    // altogether.
    const fs::path top = root / fs::path(h.mount_point).relative_path();
    std::vector<std::string_view> levels;
    for (std::string_view c : split(below, '/'))
      if (!c.empty()) levels.push_back(c);
    // Every level up to the mount limits the ones below it.
    for (std::size_t depth = levels.size() + 1; depth-- > 0;) {
      // For /ci/job the folders are ci/job, ci and then the mount itself. Quotas of 1.2 and 2.5
      // processors on the first two count as 2 and 3, and 2 is kept.
      fs::path dir = top;
      for (std::size_t i = 0; i < depth; ++i) dir /= std::string(levels[i]);
      if (const auto q = level_quota(dir, h.unified)) smallest = smallest ? std::min(*smallest, *q) : *q;
    }
  }
  return smallest;
}

std::optional<long> usable() {
  std::optional<long> n = cpu_set_size();
  if (!n) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) n = online;
  }
  const auto mountinfo = read_small("/proc/self/mountinfo");
  const auto own = read_small("/proc/self/cgroup");
  // Without both texts the quota is left out and the CPU set or online count stands alone. If that
  // count is unknown, a quota still gives an answer.
  if (mountinfo && own)
    if (const auto q = quota(*mountinfo, *own)) n = n ? std::min(*n, *q) : *q;
  return n;
}

}  // namespace processors
