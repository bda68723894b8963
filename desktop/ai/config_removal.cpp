/*
 * Cuts one server entry out of JSON or TOML text by position and accepts the cut only when the
 * reparsed result matches the parsed original without the entry. For each path, remove_from_file
 * reads the bytes, checks UTF-8, strips byte-order marks, runs the JSON or TOML cutter and hands
 * an edited text to back_up_and_replace. The JSON side gets its offsets from a small scanner,
 * while the TOML side works line by line. NoEntry ends without a message and Refused with one, and
 * neither writes the file.
 */
#include "ai/config_removal.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_input.hpp"
#include "ai/client_config.hpp"
#include "ai/toml_text.hpp"
#include "ai/tool_error.hpp"

namespace config_removal {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && json_space(t[p])) ++p;
  return p;
}

// Index after the closing quote of the string at p, or npos.
std::size_t json_string_end(std::string_view t, std::size_t p) {
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Index after the value at p, or npos when a string or bracket is never closed. Braces and
// brackets share one depth count without a check that they pair up; remove_from_claude_text has
// parsed the text before it scans.
std::size_t json_value_end(std::string_view t, std::size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  if (t[p] == '"') return json_string_end(t, p);
  if (t[p] == '{' || t[p] == '[') {
    int depth = 0;
    for (std::size_t i = p; i < t.size(); ++i) {
      if (t[i] == '"') {
        const auto e = json_string_end(t, i);
        if (e == std::string_view::npos) return e;
        // The loop's own increment then lands just after the closing quote, so brackets inside
        // strings never reach the depth count.
        i = e - 1;
      } else if (t[i] == '{' || t[i] == '[') {
        ++depth;
      } else if (t[i] == '}' || t[i] == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null run up to the next delimiter or the end of the text.
  std::size_t i = p;
  while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

// Another program's file: read with the one nesting limit, since the
// edit copies and compares the document.
std::optional<Json> parse_json(std::string_view text) {
  try {
    return json_input::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Expects the opening brace exactly at start and gives nothing if the layout breaks off. In
// {"a":1, "b":2} the first member has key_start 1, value_start 5 and value_end 6, and the second
// key starts at 8.
std::optional<JsonObjectScan> scan_json_object_members(std::string_view t, std::size_t start) {
  if (start >= t.size() || t[start] != '{') return std::nullopt;
  JsonObjectScan scan;
  std::size_t p = skip_ws(t, start + 1);
  if (p < t.size() && t[p] == '}') {
    scan.closing_brace = p;
    return scan;
  }
  for (;;) {
    if (p >= t.size() || t[p] != '"') return std::nullopt;
    JsonMember m;
    m.key_start = p;
    const auto key_end = json_string_end(t, p);
    if (key_end == std::string_view::npos) return std::nullopt;
    const auto key = parse_json(t.substr(p, key_end - p));
    if (!key || !key->is_string()) return std::nullopt;
    m.key = key->get<std::string>();
    p = skip_ws(t, key_end);
    if (p >= t.size() || t[p] != ':') return std::nullopt;
    p = skip_ws(t, p + 1);
    m.value_start = p;
    m.value_end = json_value_end(t, p);
    if (m.value_end == std::string_view::npos) return std::nullopt;
    scan.members.push_back(m);
    p = skip_ws(t, m.value_end);
    if (p < t.size() && t[p] == ',') {
      // The next round demands a quote, so a comma right before the closing brace fails the scan.
      p = skip_ws(t, p + 1);
      continue;
    }
    if (p < t.size() && t[p] == '}') {
      scan.closing_brace = p;
      return scan;
    }
    return std::nullopt;
  }
}

Cut remove_from_claude_text(std::string_view t) {
  const std::string trimmed = tool_error::trim(t);
  if (trimmed.empty()) return {};
  auto doc = parse_json(trimmed);
  if (!doc) return {Cut::Refused, {}};
  if (!doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object() ||
      !(*doc)["mcpServers"].contains(client_config::kServerName))
    return {};
  // Only the entry itself goes: an mcpServers object left empty stays in the expected document.
  Json expected = *doc;
  expected["mcpServers"].erase(std::string(client_config::kServerName));
  const std::size_t root_start = skip_ws(t, 0);
  const auto root = scan_json_object_members(t, root_start);
  if (!root) return {Cut::Refused, {}};
  const JsonMember* servers = nullptr;
  for (const auto& m : root->members)
    if (m.key == "mcpServers") servers = &m;
  if (!servers) return {Cut::Refused, {}};
  const auto inner = scan_json_object_members(t, servers->value_start);
  if (!inner) return {Cut::Refused, {}};
  const auto& ms = inner->members;
  std::size_t i = 0;
  while (i < ms.size() && ms[i].key != client_config::kServerName) ++i;
  if (i == ms.size()) return {Cut::Refused, {}};
  std::size_t from, to;
  // A sole member goes with all the whitespace around it, leaving {}.
  if (ms.size() == 1) {
    from = servers->value_start + 1;
    to = inner->closing_brace;
  } else if (i == 0) {
    // The first of several goes up to the next key, taking the comma after it: {"zelto-key":1,
    // "b":2} becomes {"b":2}.
    from = ms[0].key_start;
    to = ms[1].key_start;
  } else {
    // A later member goes from the end of the value before it, taking the comma in front, so
    // cutting the last one leaves no dangling comma.
    from = ms[i - 1].value_end;
    to = ms[i].value_end;
  }
  std::string edited = std::string(t.substr(0, from)) + std::string(t.substr(to));
  // If the text held the entry twice, the copy left behind would make this comparison fail.
  const auto proof = parse_json(tool_error::trim(edited));
  if (!proof || *proof != expected) return {Cut::Refused, {}};
  return {Cut::Edited, edited};
}

namespace {

const std::string kEntryPath = "mcp_servers." + std::string(client_config::kServerName);

// The dot admits sub-tables such as mcp_servers.zelto-key.env but keeps out a sibling such as
// mcp_servers.zelto-key2.
bool matches_entry(const std::string& path) {
  return path == kEntryPath || path.rfind(kEntryPath + ".", 0) == 0;
}

// The line edit: drops each section of the entry from its header to its
// last key line, keeping the comments that stand above the next table.
std::string cut_entry_sections(std::string_view t) {
  std::string out;
  bool removing = false;
  // Blank and comment lines met since the section's last key line. Whether they belong to the
  // entry is known only when a key line, a header or the end follows.
  std::vector<std::string_view> held;
  auto flush_held_if_commented = [&] {
    if (std::any_of(held.begin(), held.end(), [](std::string_view l) { return toml_text::comment_line(l); }))
      for (auto l : held) out += l;
    held.clear();
  };
  for (auto line : toml_text::split_lines(t)) {
    if (const auto path = toml_text::header_path(line)) {
      if (matches_entry(*path)) {
        removing = true;
        // Another section of the entry follows, so the comments between the two go as well.
        held.clear();
        continue;
      }
      if (removing) {
        removing = false;
        flush_held_if_commented();
      }
      held.clear();
      out += line;
      continue;
    }
    // A key line after held comments shows that they stood inside the section, so they are dropped
    // with it.
    if (removing) {
      if (toml_text::blank_line(line) || toml_text::comment_line(line))
        held.push_back(line);
      else
        held.clear();
      continue;
    }
    out += line;
  }
  if (removing) {
    flush_held_if_commented();
    // Trailing blank lines go with the section that ended the file.
    for (;;) {
      if (out.empty() || out.back() != '\n') break;
      std::size_t end = out.size() - 1;
      // The guard keeps end - 1 from wrapping when the text is a single newline. For "a=1\n\n",
      // end is 4 and start is 4, so the empty last line goes and "a=1\n" remains.
      const std::size_t prev = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
      const std::size_t start = prev == std::string::npos ? 0 : prev + 1;
      std::string_view last(out.data() + start, end - start);
      if (!toml_text::blank_line(last)) break;
      out.resize(start);
    }
  }
  return out;
}

// The comment lines of the text outside the entry's sections.
std::vector<std::string> comments_outside_entry(std::string_view t) {
  const auto lines = toml_text::split_lines(t);
  std::vector<bool> inside(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto path = toml_text::header_path(lines[i]);
    if (!path || !matches_entry(*path)) continue;
    // Moves on only at key lines and the entry's own headers, so comments trailing the last key
    // count as outside, just as cut_entry_sections keeps them.
    std::size_t last = i;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const auto p = toml_text::header_path(lines[j]);
      if (p && !matches_entry(*p)) break;
      if (p || (!toml_text::blank_line(lines[j]) && !toml_text::comment_line(lines[j]))) last = j;
    }
    for (std::size_t k = i; k <= last; ++k) inside[k] = true;
    // The loop's increment then resumes at the header that ended the run.
    i = j - 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (inside[i] || !toml_text::comment_line(lines[i])) continue;
    std::string_view l = lines[i];
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    out.emplace_back(l);
  }
  return out;
}

bool holds_entry(const toml::table& doc) {
  const auto* ms = doc.get("mcp_servers");
  return ms && ms->is_table() && ms->as_table()->contains(client_config::kServerName);
}

}  // namespace

Cut remove_from_codex_text(std::string_view t) {
  auto doc = toml_text::parse(t);
  if (!doc) return {Cut::Refused, {}};
  if (!holds_entry(*doc)) return {};
  toml::table expected = *doc;
  expected.get("mcp_servers")->as_table()->erase(client_config::kServerName);
  const std::string edited = cut_entry_sections(t);
  const auto after = toml_text::parse(edited);
  // The line cut knows the entry only by its table headers. An entry written as an inline table is
  // still present here, and the edit is refused.
  if (!after || holds_entry(*after)) return {Cut::Refused, {}};
  auto a = toml_text::structure_listing(expected, "");
  auto b = toml_text::structure_listing(*after, "");
  // Sorting makes the comparison independent of the order in which the tables are listed.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return {Cut::Refused, {}};
  // The parsed tables carry no comments, so a lost one would pass the comparison above; the
  // comment lines are compared separately, in order.
  if (toml_text::comment_lines(edited) != comments_outside_entry(t)) return {Cut::Refused, {}};
  return {Cut::Edited, edited};
}

namespace {

// Gives a message only on failure; a finished edit and a file without the entry both give nothing.
std::optional<std::string> remove_from_file(const fs::path& path, bool claude, std::uint64_t stamp) {
  const std::string d = client_config::display(path);
  auto read = client_config::read_config_file(path, d);
  if (auto* message = std::get_if<std::string>(&read)) return *message;
  // A missing file, or a link that leads nowhere, holds no entry.
  const fs::path& content = std::get<client_config::ConfigFile>(read).content;
  const std::optional<std::string>& bytes = std::get<client_config::ConfigFile>(read).bytes;
  if (!bytes) return std::nullopt;
  if (!tool_error::valid_utf8(*bytes)) return client_config::format_message(d);
  const std::string_view bom = "\xEF\xBB\xBF";
  const bool had_bom = std::string_view(*bytes).substr(0, 3) == bom;
  // Every leading mark is stripped before parsing, but at most one is put back, so an edited file
  // that began with two keeps one.
  std::string_view t = *bytes;
  while (t.substr(0, 3) == bom) t.remove_prefix(3);
  const Cut cut = claude ? remove_from_claude_text(t) : remove_from_codex_text(t);
  if (cut.kind == Cut::NoEntry) return std::nullopt;
  if (cut.kind == Cut::Refused) return client_config::format_message(d);
  const std::string out = (had_bom ? std::string(bom) : std::string()) + cut.text;
  auto written = client_config::back_up_and_replace(path, content, d, stamp, bytes, out);
  if (auto* message = std::get_if<std::string>(&written)) return *message;
  return std::nullopt;
}

}  // namespace

// The two files are handled independently: a failure in the first still lets the second be edited.
// An empty result means that no problem was reported.
std::vector<std::string> remove_ai_client_entries(const std::vector<fs::path>& claude_paths,
                                                  const std::optional<fs::path>& codex_path, std::uint64_t stamp) {
  std::vector<std::string> messages;
  if (!claude_paths.empty())
    if (auto m = remove_from_file(claude_paths.front(), true, stamp)) messages.push_back(*m);
  if (codex_path)
    if (auto m = remove_from_file(*codex_path, false, stamp)) messages.push_back(*m);
  return messages;
}

}  // namespace config_removal
