/*
 * Keeps a short list of scrubbed failure lines in one JSON file. Recording scrubs the detail, adds
 * a time and kind prefix, cuts the detail to the room left, then reads, trims and replaces the
 * whole file under a process-wide lock. Reading for display takes the same lock and scrubs again,
 * but leaves the stored lines as they are. Trouble with the file is not passed on to the caller,
 * since recording happens while another failure is being handled.
 */
#include "support/support_errors.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/textfmt.hpp"
#include "support/private_files.hpp"
#include "support/scrub.hpp"
#include "support/unitext.hpp"

namespace support_errors {
namespace {

// Held from the read to the rename of a write, and while readers read, so two
// failures recorded at once both survive.
std::mutex& support_errors_lock() {
  static std::mutex lock;
  return lock;
}

std::int64_t now_unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// All or nothing: one element that is not a string voids the whole list, so ["a", 1] gives no
// lines and not one.
std::optional<std::vector<std::string>> lines_from(const nlohmann::json& lines) {
  if (!lines.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.is_string()) return std::nullopt;
    out.push_back(line.get<std::string>());
  }
  return out;
}

void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  nlohmann::json doc = nlohmann::json::object();
  doc["lines"] = lines;
  (void)private_files::replace_file(path, textfmt::dump_json(doc, textfmt::kCompactStyle));
}

}  // namespace

std::optional<std::filesystem::path> support_errors_path(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return std::nullopt;
  return app_data_dir / kFileName;
}

// Takes no lock itself, because record_support_error and recent_support_errors call it while
// holding the mutex, which is not recursive.
std::vector<std::string> read_support_errors(const std::filesystem::path& path) {
  const auto text = private_files::read_own_file(path);
  if (!text) return {};
  int lines_keys = 0;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      // The parsed object keeps one value for a repeated key, so duplicates can be seen only while
      // parsing. Depth 1 limits the count to keys of the outermost object; a nested "lines" does
      // not matter.
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "lines") ++lines_keys;
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  std::optional<std::vector<std::string>> lines;
  if (doc.is_object()) {
    if (lines_keys > 1) return {};
    lines = doc.contains("lines") ? lines_from(doc["lines"]) : std::vector<std::string>{};
  } else if (doc.is_array() && doc.size() == 1) {
    // The same record is also accepted in positional form, an array holding just the list: [["a"]]
    // reads as one line.
    lines = lines_from(doc[0]);
  }
  return lines.value_or(std::vector<std::string>{});
}

std::string sanitize_error_detail(std::string_view text, std::size_t max_chars) {
  // Decoded first so that the cut counts code points and cannot split a UTF-8 sequence. The end is
  // kept and the start dropped; a limit of 0 gives an empty text.
  std::u32string u = unitext::decode(text);
  if (u.size() <= max_chars) return std::string(text);
  return unitext::encode(std::u32string_view(u).substr(u.size() - max_chars));
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  // Floored division keeps the time of day in 0..86399 before 1970 too: -1 gives day -1 and second
  // 86399, that is 23:59:59 on 31 December 1969.
  const std::int64_t days = textfmt::floor_div(unix_seconds, 86400);
  const std::int64_t secs = textfmt::floor_mod(unix_seconds, 86400);
  // Civil date from days since 1970-01-01, counting years from 1 March.
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. For day 0, z = 719468 gives era 4, doe 135080, yoe 369
  // and doy 306; then mp = 10 gives day 1 and month 1, and the year is 369 + 1600 + 1 = 1970. The
  // added 1 is due because January and February close a year that began in March.
  const std::int64_t era = textfmt::floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
  return buf;
}

void record_support_error(const std::filesystem::path& app_data_dir, std::string_view kind, std::string_view detail) {
  const auto path = support_errors_path(app_data_dir);
  if (!path) return;
  const std::int64_t now = now_unix_seconds();
  const std::string scrubbed = scrub::scrub_log_text(detail);
  // Returns before the file is touched, so a blank detail neither creates nor rewrites it.
  if (scrubbed.empty()) return;
  std::string line = "[" + format_utc_timestamp(now) + "] " + std::string(kind) + ": ";
  const std::size_t prefix_chars = textfmt::codepoint_count(line);
  // The prefix counts towards the limit: "[2024-01-01 00:00:00Z] set: " is 28 code points, which
  // leaves 972 for the detail.
  const std::size_t budget = prefix_chars < kMaxLineChars ? kMaxLineChars - prefix_chars : 0;
  line += sanitize_error_detail(scrubbed, budget);

  std::lock_guard<std::mutex> guard(support_errors_lock());
  auto lines = read_support_errors(*path);
  lines.push_back(std::move(line));
  // Drops from the front, the oldest end. A file that already held 30 lines has 31 here and loses
  // 11.
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxLines));
  write_lines(*path, lines);
}

// Splits off the prefix so that the scrubber sees the detail alone. Any departure from the stored
// form sends the whole line through the scrubber instead, so unrecognised text is not let through
// as a prefix.
std::string rescrub_support_line(std::string_view line) {
  const auto whole = [&] { return scrub::scrub_log_text(line); };
  if (line.empty() || line[0] != '[') return whole();
  const std::size_t close = line.find("] ", 1);
  if (close == std::string_view::npos) return whole();
  const std::string_view stamp = line.substr(1, close - 1);
  // Stored stamps have 20 characters; shorter ones pass as well, even the empty "[]", as long as
  // their characters belong to a timestamp.
  if (textfmt::codepoint_count(stamp) >= 25) return whole();
  for (char c : stamp)
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == ':' || c == 'Z')) return whole();
  std::size_t k = close + 2;
  const std::size_t kind_start = k;
  while (k < line.size() && ((line[k] >= 'a' && line[k] <= 'z') || line[k] == '_')) ++k;
  if (k == kind_start || line.substr(k, 2) != ": ") return whole();
  const std::string rest = scrub::scrub_log_text(line.substr(k + 2));
  // A prefix without a detail says nothing, so the line comes out empty and recent_support_errors
  // leaves it out.
  if (rest.empty()) return {};
  return std::string(line.substr(0, k + 2)) + rest;
}

std::vector<std::string> recent_support_errors(const std::filesystem::path& app_data_dir) {
  const auto path = support_errors_path(app_data_dir);
  if (!path) return {};
  std::lock_guard<std::mutex> guard(support_errors_lock());
  std::vector<std::string> out;
  for (const auto& line : read_support_errors(*path)) {
    std::string scrubbed = rescrub_support_line(line);
    if (!scrubbed.empty()) out.push_back(std::move(scrubbed));
  }
  return out;
}

}  // namespace support_errors
