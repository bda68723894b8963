/*
 * Asks system commands for machine facts through a replaceable runner and turns their text into
 * compact JSON or byte counts. Each probe passes the raw output to a builder that does no I/O, and
 * the builders share the small line, field and number parsers. Outside Apple builds the default
 * runner answers some commands itself, and its sysctl text must keep the line order that the JSON
 * builder reads by index. Failures travel as empty optionals or JSON nulls, and no mutable state
 * is shared.
 */
#include "support/machine_facts.hpp"

#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace machine_facts {
namespace {

using nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Empty lines in the middle are kept because callers pick lines by index: "a\n\nb" gives "a", ""
// and "b", while "a\n" gives just "a". A carriage return is dropped only in front of a line feed.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (start == text.size()) break;  // a final line feed makes no extra line
  }
  return out;
}

std::vector<std::string> split_space(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : unitext::decode(text)) {
    if (unitext::is_space(c)) {
      if (!cur.empty()) out.push_back(unitext::encode(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(unitext::encode(cur));
  return out;
}

// An unsigned decimal with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a next digit 5 still fits, while for 6 the right side drops to
    // 1844674407370955160 and the number is refused.
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- The Linux layer standing in for sw_vers, sysctl and system_profiler ----

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Streamed to the end rather than sized first, because files under /proc report a size of 0.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line VERSION_ID="22.04" gives 22.04. A readable file without that line gives an empty string,
// which machine_facts_from still counts as a known version.
std::optional<std::string> linux_product_version() {
  const auto text = read_text("/etc/os-release");
  if (!text) return std::nullopt;
  for (const auto& line : split_lines(*text)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::string();
}

std::optional<std::string> linux_build_version() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

// Imitates the four lines probe_machine_facts requests: processor name, physical cores, logical
// cores, memory in bytes. One readable file is enough; the other's values stay empty or 0.
std::optional<std::string> linux_sysctl() {
  const auto cpuinfo = read_text("/proc/cpuinfo");
  const auto meminfo = read_text("/proc/meminfo");
  if (!cpuinfo && !meminfo) return std::nullopt;
  std::string brand;
  int logical = 0;
  // Pairs of socket and core number, so threads sharing a core collapse into one entry while core
  // 0 of two sockets counts twice. Eight processor blocks on one socket with core ids 0 to 3 give
  // 8 threads and 4 cores.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  for (const auto& line : split_lines(cpuinfo.value_or(""))) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key(textfmt::strip(line.substr(0, colon)));
    const std::string value(textfmt::strip(line.substr(colon + 1)));
    if (key == "processor") ++logical;
    if (key == "model name" && brand.empty()) brand = value;
    // Remembered for the "core id" line of the same block, so the pairing relies on "physical id"
    // coming first.
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.insert({physical_id, value});
  }
  // Stays empty when MemTotal is missing or not a number. The result then ends in a line feed,
  // split_lines returns three lines and total_kb stays null.
  std::string mem_bytes;
  for (const auto& line : split_lines(meminfo.value_or(""))) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    const auto fields = split_space(line.substr(9));
    if (!fields.empty())
      if (const auto kb = parse_u64(fields[0])) mem_bytes = std::to_string(*kb * 1024);
  }
  // Without any core ids in the text, the logical count serves for both figures.
  const std::size_t physical = cores.empty() ? static_cast<std::size_t>(logical) : cores.size();
  return brand + "\n" + std::to_string(physical) + "\n" + std::to_string(logical) + "\n" + mem_bytes;
}

// sw_vers is matched with its exact argument but sysctl by name alone, so a key added to the probe
// would still get the same four lines. Anything unmatched, df included, runs as a real command.
std::optional<std::string> linux_layer(const std::string& program, const std::vector<std::string>& args) {
  if (program == "sw_vers" && args == std::vector<std::string>{"-productVersion"}) return linux_product_version();
  if (program == "sw_vers" && args == std::vector<std::string>{"-buildVersion"}) return linux_build_version();
  if (program == "sysctl") return linux_sysctl();
  if (program == "system_profiler") return std::nullopt;  // adapters are not known here
  return run_command_with_timeout(program, args);
}

#ifdef __APPLE__
constexpr std::string_view kOsName = "macOS";
#else
constexpr std::string_view kOsName = "Linux";
#endif

}  // namespace

std::optional<std::string> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options options;
  options.timeout = deadline;
  try {
    const auto result = subprocess::run(argv, options);
    if (!result.ok()) return std::nullopt;
    // Invalid UTF-8 becomes the replacement character.
    return unitext::encode(unitext::trim(unitext::decode(result.out)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Runner default_runner() {
#ifdef __APPLE__
  // The lambda supplies the default deadline; a plain function pointer would expect three
  // arguments and not fit Runner.
  return [](const std::string& p, const std::vector<std::string>& a) { return run_command_with_timeout(p, a); };
#else
  return &linux_layer;
#endif
}

std::optional<std::string> machine_facts_from(std::string_view os_name, const std::optional<std::string>& product_version,
                                              const std::optional<std::string>& build_version,
                                              const std::optional<std::string>& sysctl_output) {
  if (!sysctl_output && !product_version) return std::nullopt;
  const auto lines = split_lines(sysctl_output.value_or(""));
  // Short output gives null for the facts it lacks, so their keys are still present in the JSON.
  auto line = [&](std::size_t i) { return i < lines.size() ? json(lines[i]) : json(nullptr); };
  json facts = json::object();
  facts["os_name"] = std::string(os_name);
  facts["os_version"] = product_version ? json(*product_version) : json(nullptr);
  facts["os_build"] = build_version ? json(*build_version) : json(nullptr);
  facts["cpu"] = line(0);
  facts["cores"] = line(1);
  facts["threads"] = line(2);
  facts["total_kb"] = nullptr;
  // Bytes become units of 1024: 17179869184 gives 16777216. Text that is not a plain number leaves
  // the null set above.
  if (lines.size() > 3)
    if (const auto bytes = parse_u64(textfmt::strip(lines[3]))) facts["total_kb"] = *bytes / 1024;
  return textfmt::dump_json(facts, textfmt::kCompactStyle);
}

// The unit must be a separate field in capitals: "8 GB" gives 8589934592, while "8GB" and "1.5 GB"
// give nothing.
std::optional<std::uint64_t> vram_bytes_from(std::string_view text) {
  const auto fields = split_space(text);
  if (fields.size() < 2) return std::nullopt;
  const auto n = parse_u64(fields[0]);
  if (!n) return std::nullopt;
  const std::uint64_t unit = fields[1] == "GB" ? 1'073'741'824ull : fields[1] == "MB" ? 1'048'576ull : 0;
  if (unit == 0 || *n > kU64Max / unit) return std::nullopt;
  return *n * unit;
}

std::optional<std::string> gpus_from(const std::optional<std::string>& profiler_output) {
  if (!profiler_output) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value that is not an object, so the
  // result is an empty list; only absent output gives nothing.
  const json doc = json::parse(*profiler_output, nullptr, false);
  json list = json::array();
  if (doc.is_object() && doc.contains("SPDisplaysDataType") && doc["SPDisplaysDataType"].is_array()) {
    for (const auto& a : doc["SPDisplaysDataType"]) {
      json entry = {{"driver", nullptr}, {"name", nullptr}, {"vram_bytes", nullptr}};
      if (a.is_object()) {
        if (a.contains("sppci_model"))
          entry["name"] = a["sppci_model"];
        else if (a.contains("_name"))
          entry["name"] = a["_name"];
        // Chosen by presence alone: an spdisplays_vram that cannot be parsed leaves null and does
        // not fall back to the shared key.
        const char* key = a.contains("spdisplays_vram") ? "spdisplays_vram" : "spdisplays_vram_shared";
        if (a.contains(key) && a[key].is_string())
          if (const auto b = vram_bytes_from(a[key].get<std::string>())) entry["vram_bytes"] = *b;
      }
      list.push_back(std::move(entry));
    }
  }
  return textfmt::dump_json(list, textfmt::kCompactStyle);
}

// A row "/dev/sda1 1000 400 600 40% /" has 600 free blocks of 1024 bytes and gives 614400.
std::optional<std::uint64_t> free_bytes_from_df(std::string_view df_output) {
  const auto lines = split_lines(df_output);
  if (lines.size() < 2) return std::nullopt;
  const auto fields = split_space(lines[1]);
  if (fields.size() < 4) return std::nullopt;
  const auto blocks = parse_u64(fields[3]);
  if (!blocks || *blocks > kU64Max / 1024) return std::nullopt;
  return *blocks * 1024;
}

std::optional<std::string> probe_machine_facts(const Runner& run) {
  const auto product = run("sw_vers", {"-productVersion"});
  const auto build = run("sw_vers", {"-buildVersion"});
  // The order of these names fixes the line order that machine_facts_from and linux_sysctl depend
  // on; change all three together.
  const auto sysctl = run("sysctl", {"-n", "machdep.cpu.brand_string", "hw.physicalcpu", "hw.logicalcpu", "hw.memsize"});
  return machine_facts_from(kOsName, product, build, sysctl);
}

std::optional<std::string> probe_gpus(const Runner& run) {
  return gpus_from(run("system_profiler", {"SPDisplaysDataType", "-json"}));
}

std::optional<std::uint64_t> probe_free_disk_bytes(const std::optional<std::filesystem::path>& folder,
                                                   const Runner& run) {
  if (!folder || folder->empty()) return std::nullopt;
  std::filesystem::path p = *folder;
  std::error_code ec;
  // Climbs to the nearest existing ancestor, as df needs a real path: for /data/a/b with only
  // /data present it asks about /data. Through the error_code a failed check counts as absent
  // instead of throwing.
  while (!std::filesystem::exists(p, ec)) {
    // The root is its own parent, so without this test the climb might never end.
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
  const auto out = run("df", {"-k", unitext::encode(unitext::decode(p.string()))});
  if (!out) return std::nullopt;
  return free_bytes_from_df(*out);
}

}  // namespace machine_facts
