/*
 * Registers this program as a local MCP server in the configuration of an AI client, JSON for
 * Claude and TOML for Codex, and reports whether that entry is in place. A connect request
 * resolves the client, its file and the command to run, then reads the file through its links and
 * edits the text in memory. The edit is proved by parsing it again before a backup is made and the
 * file is swapped by rename. Failures in the middle layers travel as variants or optionals
 * carrying a Spanish message or an errno, and the connect and setup commands turn them into
 * exceptions. The status commands use the same path and entry rules but only read.
 */
#include "ai/client_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include "core/json_input.hpp"
#include "ai/tool_error.hpp"
#include "ai/config_removal.hpp"
#include "ai/toml_text.hpp"
#include "support/dj_files.hpp"
#include "support/private_files.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace client_config {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The match is exact and case-sensitive, so "Claude" is not accepted.
std::optional<AiClient> parse_client(std::string_view text) {
  if (text == "claude") return AiClient::Claude;
  if (text == "chatgpt") return AiClient::ChatGpt;
  return std::nullopt;
}

// Unset, invalid UTF-8 and blank values all count as absent, so callers need a single test. The
// blank check works on a trimmed copy; a value that passes is returned with its outer blanks
// intact.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !tool_error::valid_utf8(v) || tool_error::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// CODEX_HOME is asked before HOME is required, so the TOML path can be found without a home
// folder, while the Claude path cannot. With HOME=/Users/a and no CODEX_HOME, ChatGpt gives
// /Users/a/.codex/config.toml.
std::optional<fs::path> ai_client_config_path(AiClient client, const EnvReader& env) {
  const auto home = env("HOME");
  if (client == AiClient::Claude) {
    if (!home) return std::nullopt;
    return fs::path(*home) / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  }
  if (const auto codex = env("CODEX_HOME")) return fs::path(*codex) / "config.toml";
  if (!home) return std::nullopt;
  return fs::path(*home) / ".codex" / "config.toml";
}

std::string display(const fs::path& path) { return unitext::encode(unitext::decode(path.native())); }

// The sentence opens by saying that nothing was changed, so it may be returned only before the
// first write to disk; upsert_server_entry uses it while the edit is still just text in memory.
std::string format_message(const std::string& d) {
  return "No se cambió nada: " + d + " tiene un error de formato. Corrígelo o bórralo y vuelve a intentarlo.";
}

// std::time reports failure as -1, which would become a huge number when cast to unsigned; it
// becomes 0 instead.
std::uint64_t now_stamp() {
  const std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// One definition serves both the status check and the proof after an edit, so what connect writes
// is what the status later recognises.
Json expected_claude_entry(const std::string& command_path) {
  return Json{{"command", command_path}, {"args", Json::array({"--mcp"})}};
}

namespace {

// These are the three bytes of U+FEFF in UTF-8, which is why the code that strips it compares and
// removes three bytes at a time.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The text after every leading U+FEFF.
std::string_view skip_boms(std::string_view t) {
  while (t.substr(0, 3) == kBom) t.remove_prefix(3);
  return t;
}

// Another program's file: read with the one nesting limit, since the
// edit copies and compares the document.
std::optional<Json> parse_json(std::string_view text) {
  // A parse error becomes an empty optional, so callers treat unreadable JSON as a refusal to edit
  // or as "no match" rather than as an exception.
  try {
    return json_input::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Skips the four blanks JSON allows between tokens. Returns t.size() when nothing but blanks is
// left, so the result may not be a valid index.
std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

std::string indented_json(const Json& v) {
  static constexpr textfmt::JsonStyle kStyle{",", ": ", false, true, 2};
  return textfmt::dump_json(v, kStyle);
}

// The pointer leads into `doc` and lives no longer than it does. Null covers an absent entry as
// well as a value of the wrong type at either level.
const toml::table* codex_entry_table(const toml::table& doc) {
  const auto* ms = doc.get("mcp_servers");
  if (!ms || !ms->is_table()) return nullptr;
  const auto* zk = ms->as_table()->get(kServerName);
  return zk ? zk->as_table() : nullptr;
}

// The document without the entry's `command` and `args` (and without the
// tables that leave empty), for comparing an edit with its source.
toml::table without_entry_keys(toml::table doc) {
  // `doc` was taken by value, so the erasing below touches a private copy and the caller can still
  // use its document.
  if (auto* ms = doc.get("mcp_servers"); ms && ms->is_table()) {
    auto* mst = ms->as_table();
    if (auto* zk = mst->get(kServerName); zk && zk->is_table()) {
      zk->as_table()->erase("command");
      zk->as_table()->erase("args");
      // Emptied tables go too, because adding the first entry creates them. A source without
      // `mcp_servers` and its edited text, which has the table holding just our two keys, both
      // reduce to the source and compare equal.
      if (zk->as_table()->empty()) mst->erase(kServerName);
    }
    if (mst->empty()) doc.erase("mcp_servers");
  }
  return doc;
}

// Offsets count from the start of the text given to entry_section. An empty `command` or `args`
// means the section lacks that key, and upsert_codex_text then adds it at insert_at.
struct Section {
  std::size_t header_end = 0;   // index after the header line
  std::size_t insert_at = 0;    // index after the last key/value line
  std::optional<toml_text::KeyValue> command, args;
};

// The section of the header "[mcp_servers.zelto-key]": its key/value pairs,
// values spanning lines included.
std::optional<Section> entry_section(std::string_view t) {
  std::size_t pos = 0;
  bool in_entry = false;
  std::optional<Section> found;
  while (pos < t.size()) {
    const auto lf = t.find('\n', pos);
    const std::size_t line_end = lf == std::string_view::npos ? t.size() : lf + 1;
    const std::string_view line = t.substr(pos, line_end - pos);
    // The next header of whatever kind ends the section, a subtable such as
    // `[mcp_servers.zelto-key.env]` included, so a `command` key inside a subtable is not mistaken
    // for the entry's own. The "[[" test keeps an array of tables from being taken for the entry.
    if (const auto path = toml_text::header_path(line)) {
      if (in_entry) break;
      if (*path == "mcp_servers." + std::string(kServerName) && line.find("[[") == std::string_view::npos) {
        in_entry = true;
        // insert_at starts right after the header, which is where new keys go when the section
        // holds none.
        found = Section{line_end, line_end, std::nullopt, std::nullopt};
      }
      pos = line_end;
      continue;
    }
    if (!in_entry || toml_text::blank_line(line) || toml_text::comment_line(line)) {
      // Outside the section a value may still span lines: skip it whole.
      if (!in_entry && !toml_text::blank_line(line) && !toml_text::comment_line(line)) {
        // A multi-line string may contain a line that looks like a header, and stepping through it
        // line by line would open or close a section wrongly. If no pair can be read here, the
        // scan moves on by a single line.
        if (const auto kv = toml_text::key_value_at(t, pos)) {
          const auto next = t.find('\n', kv->value_end);
          pos = next == std::string_view::npos ? t.size() : next + 1;
          continue;
        }
      }
      pos = line_end;
      continue;
    }
    const auto kv = toml_text::key_value_at(t, pos);
    // Inside the entry an unreadable line ends the attempt, since the offsets after it could not
    // be relied on for an edit. Outside the entry such a line is just passed over.
    if (!kv) return std::nullopt;
    if (kv->key == "command") found->command = kv;
    if (kv->key == "args") found->args = kv;
    // The search for the line end starts at the end of the value, not at the key, so line breaks
    // within the value are passed and a comment after it stays on its line.
    const auto next = t.find('\n', kv->value_end);
    pos = next == std::string_view::npos ? t.size() : next + 1;
    // Moves only past key lines, so blank lines and comments before the next header stay below
    // keys that are added here.
    found->insert_at = pos;
  }
  return found;
}

// The root-level `mcp_servers = { … }` value: its start and end.
std::optional<toml_text::KeyValue> inline_servers(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    const auto lf = t.find('\n', pos);
    const std::size_t line_end = lf == std::string_view::npos ? t.size() : lf + 1;
    const std::string_view line = t.substr(pos, line_end - pos);
    // Root-level keys can only stand before the first header in TOML, so the search stops there.
    if (toml_text::header_path(line)) return std::nullopt;
    if (toml_text::blank_line(line) || toml_text::comment_line(line)) {
      pos = line_end;
      continue;
    }
    const auto kv = toml_text::key_value_at(t, pos);
    if (!kv) return std::nullopt;
    if (kv->key == "mcp_servers") return kv;
    const auto next = t.find('\n', kv->value_end);
    pos = next == std::string_view::npos ? t.size() : next + 1;
  }
  return std::nullopt;
}

}  // namespace

// The stored value must equal the expected entry as a whole: another path, another argument or an
// extra member such as "env" makes it a mismatch. Text that cannot be parsed is a mismatch too.
bool claude_entry_matches(std::string_view text, const std::string& command_path) {
  const auto j = parse_json(tool_error::trim(skip_boms(text)));
  if (!j || !j->is_object() || !j->contains("mcpServers")) return false;
  // `j` is const, and nlohmann's const operator[] requires the key to exist, so the contains test
  // above has to come first.
  const Json& servers = (*j)["mcpServers"];
  if (!servers.is_object() || !servers.contains(kServerName)) return false;
  return servers[std::string(kServerName)] == expected_claude_entry(command_path);
}

// Looks at `command` and `args` alone, so other keys the user put in the entry do not affect the
// match, unlike in the JSON check. upsert_codex_text relies on this because it keeps such keys.
bool codex_entry_matches(std::string_view text, const std::string& command_path) {
  const auto doc = toml_text::parse(text);
  if (!doc) return false;
  const toml::table* entry = codex_entry_table(*doc);
  if (!entry) return false;
  const auto command = (*entry)["command"].value<std::string>();
  if (!command || *command != command_path) return false;
  const auto* args = entry->get_as<toml::array>("args");
  if (!args) return false;
  std::vector<std::string> texts;
  for (const auto& a : *args)
    if (const auto s = a.value<std::string>()) texts.push_back(*s);
  return texts == std::vector<std::string>{"--mcp"};
}

// Gives the edited text, or nothing when the document cannot be parsed, has the wrong shape or the
// edit cannot be proved. One edit is made at offsets found in the source, so the rest of the
// bytes, key order and spacing included, stay as they were.
std::optional<std::string> upsert_claude_text(std::string_view bytes, const std::string& command_path) {
  std::string_view t = bytes;
  while (t.substr(0, 3) == kBom) t.remove_prefix(3);
  // Leading marks are set aside and put back at the end. Offsets below count from `t`, after the
  // marks but with its outer blanks still there, and not from the trimmed `body`.
  const std::string prefix(bytes.substr(0, bytes.size() - t.size()));
  const std::string body = tool_error::trim(t);
  // This value goes into the expected document, while entry_text below is the same entry as text.
  // The two must mean the same, or the proof at the end refuses the edit.
  const Json entry = expected_claude_entry(command_path);
  if (body.empty()) {
    // A new document, rendered whole.
    const Json doc{{"mcpServers", {{std::string(kServerName), entry}}}};
    return std::string(bytes.substr(0, 3) == kBom ? kBom : "") + indented_json(doc) + "\n";
  }
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The document as it should read after the edit, built apart from the text so that it can judge
  // the text edit.
  Json expected = *parsed;
  if (!expected.contains("mcpServers")) expected["mcpServers"] = Json::object();
  // A "mcpServers" that is, say, a list or null is refused rather than overwritten, so the user's
  // data is not lost.
  if (!expected["mcpServers"].is_object()) return std::nullopt;
  expected["mcpServers"][std::string(kServerName)] = entry;
  // The rest of the text stays as the user wrote it: the entry's value is
  // replaced in place, or the entry is added after the last member.
  const std::string entry_text = "{\"command\": " + textfmt::quote_json_string(command_path, false) +
                                 ", \"args\": [\"--mcp\"]}";
  const std::string key_text = "\"" + std::string(kServerName) + "\": ";
  const auto root = config_removal::scan_json_object_members(t, skip_ws(t, 0));
  if (!root) return std::nullopt;
  // The loop does not stop at the first hit: with a repeated key the last member is the one
  // edited. If the parser sees the document differently, the comparison at the end fails and
  // nothing is returned.
  const config_removal::JsonMember* servers = nullptr;
  for (const auto& m : root->members)
    if (m.key == "mcpServers") servers = &m;
  std::string out(t);
  // The blanks before a member's key, for the next one.
  auto indent_before = [&](std::size_t key_start) {
    // Walks back over the blanks before the key. A key alone on its line with four spaces gives a
    // line break and four spaces; a key behind other text on the line gives one space, so `{"a":
    // 1}` becomes `{"a": 1, "mcpServers": {…}}`.
    std::size_t b = key_start;
    while (b > 0 && (t[b - 1] == ' ' || t[b - 1] == '\t')) --b;
    return b > 0 && t[b - 1] == '\n' ? "\n" + std::string(t.substr(b, key_start - b)) : std::string(" ");
  };
  if (!servers) {
    const std::string member = "\"mcpServers\": {" + key_text + entry_text + "}";
    // A comma is needed only after an existing member: `{}` gets the new member right before its
    // closing brace, and a filled object gets "," after the last value.
    if (root->members.empty())
      out.insert(root->closing_brace, member);
    else
      out.insert(root->members.back().value_end, "," + indent_before(root->members.back().key_start) + member);
  } else {
    // The scan starts at the opening brace of the value; the check above that "mcpServers" is an
    // object ensures there is one.
    const auto inner = config_removal::scan_json_object_members(t, servers->value_start);
    if (!inner) return std::nullopt;
    const config_removal::JsonMember* existing = nullptr;
    for (const auto& m : inner->members)
      if (m.key == kServerName) existing = &m;
    if (existing)
      out.replace(existing->value_start, existing->value_end - existing->value_start, entry_text);
    else if (inner->members.empty())
      out.insert(inner->closing_brace, key_text + entry_text);
    else
      out.insert(inner->members.back().value_end,
                 "," + indent_before(inner->members.back().key_start) + key_text + entry_text);
  }
  // The result is parsed afresh and must equal the expected document, so a wrong offset or a badly
  // joined member ends as a refusal instead of reaching the disk.
  const auto proof = parse_json(tool_error::trim(out));
  if (!proof || *proof != expected) return std::nullopt;
  return prefix + out;
}

// Three layouts are handled: servers in an inline table without the entry, no entry at all, and an
// entry with its own section. An entry written in another form, such as dotted keys or inside an
// inline table, has no section to find and gives nothing.
std::optional<std::string> upsert_codex_text(std::string_view text, const std::string& command_path) {
  const auto doc = toml_text::parse(text);
  if (!doc) return std::nullopt;
  const auto* ms = doc->get("mcp_servers");
  if (ms && !ms->is_table()) return std::nullopt;
  const toml::node* zk = ms ? ms->as_table()->get(kServerName) : nullptr;
  if (zk && !zk->is_table()) return std::nullopt;
  const std::string command_line = "command = " + toml_text::quote(command_path);
  const std::string args_line = "args = [\"--mcp\"]";
  std::string out(text);
  // An inline table cannot be extended by a later header in TOML, so here the new member has to go
  // between its braces.
  if (!zk && ms && ms->as_table()->is_inline()) {
    // Inside the inline table, after its last member.
    const auto kv = inline_servers(text);
    if (!kv) return std::nullopt;
    // value_end is one past the closing brace. In `mcp_servers = { a = 1 }` the value runs from 14
    // to 23, so `close` is 22 and `last` moves back to 21, just after the 1. The blank between
    // them is replaced by the new member and one space, giving `{ a = 1, … }`.
    std::size_t close = kv->value_end - 1;
    std::size_t last = close;
    while (last > kv->value_start + 1 && (out[last - 1] == ' ' || out[last - 1] == '\t')) --last;
    // True for `{}` and `{ }` alike, since the walk back stops right after the opening brace. No
    // comma is written then.
    const bool empty = last == kv->value_start + 1;
    const std::string member = std::string(empty ? " " : ", ") + std::string(kServerName) + " = { " + command_line +
                               ", " + args_line + " }" + (empty ? " " : "");
    out.replace(last, close - last, member + (empty ? "" : " "));
  } else if (!zk) {
    // A table of its own at the end of the file.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out += "[mcp_servers." + std::string(kServerName) + "]\n" + command_line + "\n" + args_line + "\n";
  } else {
    // The entry's own section: values replaced in place, missing keys added
    // after its last key.
    const auto section = entry_section(text);
    if (!section) return std::nullopt;
    std::string added;
    if (!section->command) added += command_line + "\n";
    if (!section->args) added += args_line + "\n";
    struct Edit {
      std::size_t at, len;
      std::string with;
    };
    std::vector<Edit> edits;
    if (section->command)
      edits.push_back({section->command->value_start, section->command->value_end - section->command->value_start,
                       toml_text::quote(command_path)});
    if (section->args)
      edits.push_back({section->args->value_start, section->args->value_end - section->args->value_start,
                       "[\"--mcp\"]"});
    if (!added.empty()) {
      std::string prefix;
      // The last key may end the file without a line break; the added key would then run into its
      // value.
      if (section->insert_at > 0 && out[section->insert_at - 1] != '\n') prefix = "\n";
      edits.push_back({section->insert_at, 0, prefix + added});
    }
    // Edits are applied from the end of the text backwards. With `command` at 40 and `args` at 60,
    // a longer path written at 40 first would shift `args` away from 60.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    for (const auto& e : edits) out.replace(e.at, e.len, e.with);
  }
  // Proof: the result parses, holds the entry, and nothing else changed.
  const auto after = toml_text::parse(out);
  if (!after || !codex_entry_matches(out, command_path)) return std::nullopt;
  // Both documents are compared without our two keys, so other servers, other settings and further
  // keys of the entry must have kept their values.
  if (!(without_entry_keys(*after) == without_entry_keys(*doc))) return std::nullopt;
  return out;
}

namespace {

// Fills `name` with ".tmp" and six random letters or digits; false means the system gave no random
// bytes. The loop is needed because getrandom may be interrupted or return fewer bytes than asked.
bool random_name(std::string& name) {
  static const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  name = ".tmp";
  // The alphabet has 62 characters, so the remainder is always a valid index: byte 200 gives 200 %
  // 62 = 14, the letter O.
  for (unsigned char c : r) name += alnum[c % 62];
  return true;
}

// A rename changes the folder and not the file's data, so syncing the file does not cover it.
// Returns 0 or the errno, taken before close can overwrite it.
int fsync_dir(const fs::path& folder) {
  const int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return errno;
  const int rc = ::fsync(d) == 0 ? 0 : errno;
  ::close(d);
  return rc;
}

// Gives the new file `fd` the mode and the access list of the DJ's file
// `from`, so that a rewritten file is open to exactly whom it was open to
// (the mode bits alone would hand a named user's rights to the owning
// group, as the mask, and take the user's away). Nothing there that can be
// read as a regular file: the new file stays as it was made. 0 or the errno.
int copy_access(int fd, const fs::path& from) {
  auto opened = dj_files::open(from, dj_files::Links::refuse);
  const auto* file = std::get_if<dj_files::File>(&opened);
  if (!file) return 0;
  // st_mode also holds the file type; the mask keeps the permission bits with setuid, setgid and
  // sticky. A call cut short by a signal is repeated.
  while (::fchmod(fd, file->status().st_mode & 07777) != 0) {
    if (errno != EINTR) return errno;
  }
  acl_t acl = ::acl_get_fd(file->fd());
  // ENOTSUP means the file system keeps no access lists, so the mode already copied says
  // everything.
  if (acl == nullptr) return errno == ENOTSUP ? 0 : errno;
  // Set even when it says no more than the mode: the new file may have
  // taken named entries from its folder's default list.
  int err = 0;
  // A file system without lists is accepted only when the list says no more than the mode bits,
  // which acl_equiv_mode reports as 0. A list with a named user that cannot be stored is an error,
  // since dropping it would change who has access.
  if (::acl_set_fd(fd, acl) != 0 && !(errno == ENOTSUP && ::acl_equiv_mode(acl, nullptr) == 0)) err = errno;
  ::acl_free(acl);
  return err;
}

// Makes the new file `fd` the DJ's alone: mode 0600 and no named entries
// (which a default list of its folder may have given it). 0 or the errno.
int owner_only(int fd) {
  while (::fchmod(fd, private_files::kFileMode) != 0) {
    if (errno != EINTR) return errno;
  }
  acl_t acl = ::acl_from_mode(private_files::kFileMode);
  if (acl == nullptr) return errno;
  // Without support for lists there are no named entries to clear, so ENOTSUP counts as success.
  // The errno is saved before acl_free.
  const int err = ::acl_set_fd(fd, acl) == 0 || errno == ENOTSUP ? 0 : errno;
  ::acl_free(acl);
  return err;
}

}  // namespace

// Gives the path of the new copy or an errno. `previous` is the text read earlier, not the file
// read again, so the copy holds exactly what the edit started from.
std::variant<fs::path, int> write_backup_copy(const fs::path& config_path, const fs::path& folder,
                                              std::uint64_t stamp, std::string_view previous) {
  const std::string name = display(config_path.filename());
  int fd = -1;
  fs::path path;
  // Two runs within the same second share a stamp, so later ones get a number:
  // `config.toml.zelto-key-100.bak`, then `config.toml.zelto-key-100-2.bak`. O_EXCL makes a taken
  // name fail with EEXIST, so an earlier backup is not overwritten. After 1000 taken names the
  // loop gives up.
  for (int n = 1; n <= 1000; ++n) {
    const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    path = folder / (name + ".zelto-key-" + std::to_string(stamp) + suffix + ".bak");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_files::kFileMode);
    if (fd >= 0) break;
    if (errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  // The whole configuration (its tokens included) beside the name the DJ
  // knows it by, which may lie in a folder others can read while the file
  // itself is kept where they cannot: the copy is the DJ's alone.
  int err = owner_only(fd);
  // An err of 0 means success here, so a failed write that left errno at 0 has to be reported as
  // EIO.
  if (err == 0 && !private_files::write_all(fd, previous)) err = errno ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return err;
  return path;
}

// An empty result is success and a value is the errno. `target` must be the end of the links,
// because rename replaces the name it is given and would put a plain file where a link stood.
std::optional<int> replace_file_atomically(const fs::path& target, const fs::path& folder, std::string_view bytes) {
  fs::path tmp;
  int fd = -1;
  while (fd < 0) {
    std::string name;
    if (!random_name(name)) return EIO;
    // `folder` has to be the target's own, since rename cannot move a file across file systems.
    tmp = folder / name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A taken name leaves fd negative and the loop draws another one; other errors end the
    // attempt.
    if (fd < 0 && errno != EEXIST) return errno;
  }
  // Access is settled before the first byte is written, so the content does not wait under
  // different rights than the old file had.
  int err = copy_access(fd, target);
  if (err == 0 && !private_files::write_all(fd, bytes)) err = errno ? errno : EIO;
  // Flushed before the rename, and the folder after it, so that a crash
  // leaves either the old file or the new one whole.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename has happened by now, so this path has no temporary file to remove.
  if (const int e = fsync_dir(folder); e != 0) return e;
  return std::nullopt;
}

// Follows links by hand so that the final path can be written to even if nothing exists there yet.
// A path that is not a link comes back unchanged, and callers compare it with config_path to learn
// whether a link was involved.
std::variant<fs::path, int> link_destination(const fs::path& config_path) {
  fs::path p = config_path;
  for (int links = 0;; ++links) {
    struct stat st {};
    // Missing, unreachable or not a link: the text lives (or is to live) here.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Up to 40 links are followed; if the path is still a link after that, it is taken for a loop.
    if (links == 40) return ELOOP;
    // readlink cuts long targets without saying so, so the buffer is one byte larger than the
    // reported size. For a size of 20 it holds 21: a result of 20 fits, and 21 may have been cut.
    // Where the size is reported as 0, 256 bytes are used.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) == target.size()) return ENAMETOOLONG;  // the link changed meanwhile
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder, as the system
    // takes it (joined as written: "..", and links on the way, are the
    // system's to resolve).
    p = fs::path(target).is_absolute() ? fs::path(target) : p.parent_path() / target;
  }
}

std::string dangling_link_message(const std::string& d, const fs::path& destination) {
  return "No se cambió nada: " + d + " es un enlace a " + display(destination) +
         ", que no existe. Corrige el enlace o bórralo y vuelve a intentarlo.";
}

// Gives the backup path, empty if there was no earlier file, or a message. The backup comes first
// and its failure stops the run, so existing text is not replaced without a copy.
std::variant<std::optional<fs::path>, std::string> back_up_and_replace(const fs::path& config_path,
                                                                       const fs::path& content, const std::string& d,
                                                                       std::uint64_t stamp,
                                                                       const std::optional<std::string>& previous,
                                                                       std::string_view text) {
  const fs::path backup_folder = config_path.parent_path();
  const fs::path content_folder = content.parent_path();
  // A bare file name has no parent folder, which would leave nowhere to put the backup or the
  // temporary file.
  if (backup_folder.empty() || content_folder.empty()) return "No se pudo escribir " + d + ".";
  std::optional<fs::path> backup;
  if (previous) {
    // Beside the file as the DJ (and the AI client) names it: a linked file's
    // folder is often a repository of the DJ's settings, where a copy of the
    // whole file (its tokens included) does not belong.
    auto made = write_backup_copy(config_path, backup_folder, stamp, *previous);
    if (std::holds_alternative<int>(made)) return "No se pudo guardar la copia de seguridad de " + d + ".";
    backup = std::get<fs::path>(made);
  }
  // The optional is tested for presence: a value is an errno, so entering this branch means
  // failure.
  if (replace_file_atomically(content, content_folder, text)) return "No se pudo escribir " + d + ".";
  return backup;
}

// The advice depends on whether a link was followed, because in that case it is the link that the
// user has to correct.
std::string not_a_file_message(const std::string& d, const fs::path& config_path, const fs::path& content,
                               dj_files::Kind kind) {
  const std::string what(dj_files::kind_words(kind));
  if (content == config_path)
    return "No se cambió nada: " + d + " no es un archivo, sino " + what +
           ". Cámbialo por el archivo de configuración o bórralo y vuelve a intentarlo.";
  return "No se cambió nada: " + d + " es un enlace a " + display(content) + ", que no es un archivo, sino " + what +
         ". Corrige el enlace o bórralo y vuelve a intentarlo.";
}

// Three results are possible: the bytes, no bytes because nothing is there yet, or a message. An
// existing empty file counts as having bytes, so it is still backed up.
std::variant<ConfigFile, std::string> read_config_file(const fs::path& config_path, const std::string& d) {
  const auto where = link_destination(config_path);
  if (std::holds_alternative<int>(where)) return "No se pudo leer " + d + ".";
  ConfigFile file{std::get<fs::path>(where), std::nullopt};
  // The end of the links: what stands there now is judged, never followed.
  auto text = dj_files::read(file.content, dj_files::Links::refuse);
  if (auto* bytes = std::get_if<std::string>(&text)) {
    file.bytes = std::move(*bytes);
    return file;
  }
  const auto& refusal = std::get<dj_files::Refusal>(text);
  // Asked before the error code, because an absent file is the normal state before the first
  // connection and not a failure.
  if (refusal.missing()) return file;
  if (refusal.error == 0) return not_a_file_message(d, config_path, file.content, refusal.kind);
  return "No se pudo leer " + d + ".";
}

// All checks on the file and its text come before a folder or file is created, which keeps the
// "nothing was changed" messages true. An entry that is already correct is written again all the
// same, with a new backup.
std::variant<WriteReply, std::string> upsert_server_entry(AiClient client, const fs::path& config_path,
                                                          const std::string& command_path, std::uint64_t stamp) {
  const std::string d = display(config_path);
  auto read = read_config_file(config_path, d);
  if (auto* message = std::get_if<std::string>(&read)) return *message;
  const fs::path& content = std::get<ConfigFile>(read).content;
  const std::optional<std::string>& previous = std::get<ConfigFile>(read).bytes;
  // A link that leads nowhere: its end may lie on a disk that is not there
  // or in a folder of settings moved elsewhere, so no file is made where it
  // points and the link is not replaced; the DJ mends it.
  if (!previous && content != config_path) return dangling_link_message(d, content);
  // An absent file is edited as empty text, for which both editors produce a complete new
  // document.
  const std::string bytes = previous.value_or("");
  if (!tool_error::valid_utf8(bytes)) return format_message(d);
  const auto text = client == AiClient::Claude ? upsert_claude_text(bytes, command_path)
                                               : upsert_codex_text(bytes, command_path);
  if (!text) return format_message(d);
  const fs::path folder = config_path.parent_path();
  if (folder.empty()) return "No se pudo escribir " + d + ".";
  std::error_code ec;
  // An existing folder is not an error here; `ec` is set only when the folder cannot be made.
  fs::create_directories(folder, ec);
  if (ec) return "No se pudo crear la carpeta de " + d + ".";
  auto written = back_up_and_replace(config_path, content, d, stamp, previous, *text);
  if (std::holds_alternative<std::string>(written)) return std::get<std::string>(written);
  WriteReply reply{d, std::nullopt};
  if (const auto& backup = std::get<std::optional<fs::path>>(written)) reply.backup_path = display(*backup);
  return reply;
}

// ---- Commands ----

bool is_command_path(const std::variant<std::string, std::string>& r) { return r.index() == 0; }

// Both alternatives are strings, so the index carries the meaning: 0 is a path to run and 1 is a
// message for the user. They must be built with in_place_index and read by index, as the type
// alone is ambiguous.
std::variant<std::string, std::string> ai_server_command_path(const std::string& exe, const EnvReader& env,
                                                              const ExistsTest& exists) {
  std::string lowered = unitext::encode(unitext::lower(unitext::decode(exe)));
  // Case and slash direction are levelled only for the search, so `C:/X/WindowsApps/y.exe` is
  // recognised while the original `exe` is what gets returned. The separators on both sides mean a
  // folder named `WindowsAppsOld` does not match.
  for (char& c : lowered)
    if (c == '/') c = '\\';
  if (lowered.find("\\windowsapps\\") == std::string::npos)
    return std::variant<std::string, std::string>(std::in_place_index<0>, exe);
  const auto local = env("LOCALAPPDATA");
  if (!local)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>,
        "La versión de Microsoft Store de Zelto Key no encontró su acceso directo para la IA. Reinstálala desde "
        "Microsoft Store o instala la versión de " +
            std::string(kMakerSiteName) + ".");
  std::string base = *local;
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  const std::string alias = base + "\\Microsoft\\WindowsApps\\zelto-key.exe";
  // The alias is returned only if the test finds it; otherwise the user is told how to turn it on.
  if (exists(alias)) return std::variant<std::string, std::string>(std::in_place_index<0>, alias);
  return std::variant<std::string, std::string>(
      std::in_place_index<1>,
      "Para conectar Zelto Key con la IA, activa su alias en Windows: Configuración > Aplicaciones > Configuración "
      "avanzada de aplicaciones > Alias de ejecución de aplicaciones, enciende Zelto Key (zelto-key.exe) y vuelve a "
      "intentarlo.");
}

namespace {

// The error_code overload makes an unreadable or malformed path count as absent instead of
// throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Calling an empty std::function throws, so an unset test is swapped for the real file check.
ExistsTest or_default(const ExistsTest& t) { return t ? t : ExistsTest(path_exists); }

}  // namespace

// Looks in the system-wide folder first, then in the user's own; without a home folder the second
// look is skipped.
bool app_installed(const std::optional<std::string>& home, std::string_view bundle, const ExistsTest& exists) {
  if (exists(fs::path("/Applications") / bundle)) return true;
  return home && exists(fs::path(*home) / "Applications" / bundle);
}

// For ChatGpt either app bundle is enough, and failing both, a `codex` file in one of the
// candidate folders. Just its existence is tested, not whether it can be run.
bool ai_client_installed(AiClient client, const EnvReader& env, const ExistsTest& exists_in) {
  const ExistsTest exists = or_default(exists_in);
  const auto home = env("HOME");
  if (client == AiClient::Claude) return app_installed(home, "Claude.app", exists);
  if (app_installed(home, "ChatGPT.app", exists) || app_installed(home, "Codex.app", exists)) return true;
  std::vector<fs::path> folders;
  if (const auto path = env("PATH")) {
    std::size_t start = 0;
    for (;;) {
      const auto colon = path->find(':', start);
      const std::string part = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Empty parts of PATH are dropped: "/a::/b" gives /a and /b. An empty part would otherwise
      // become a relative path looked up in the current folder.
      if (!tool_error::trim(part).empty()) folders.emplace_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Searched whatever PATH says, so an installation here is found even when this process was
  // started with a short PATH.
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  // CODEX_HOME takes precedence over the home folder, in line with ai_client_config_path.
  if (const auto codex = env("CODEX_HOME"))
    folders.push_back(fs::path(*codex) / "packages" / "standalone" / "current" / "bin");
  else if (home)
    folders.push_back(fs::path(*home) / ".codex" / "packages" / "standalone" / "current" / "bin");
  for (const auto& f : folders)
    if (exists(f / "codex")) return true;
  return false;
}

// "connected" needs both a matching entry and an installed client, and "configured" means the
// entry matches but the client was not found. All else, an unreadable file included, is
// "not_connected". Nothing is written.
std::string ai_client_state(AiClient client, const std::string& command_path, const EnvReader& env,
                            const ExistsTest& exists) {
  const auto path = ai_client_config_path(client, env);
  if (!path) return "not_connected";
  const auto read = read_config_file(*path, display(*path));
  const auto* file = std::get_if<ConfigFile>(&read);
  if (!file || !file->bytes || !tool_error::valid_utf8(*file->bytes)) return "not_connected";
  const std::string* text = &*file->bytes;
  const bool matches = client == AiClient::Claude ? claude_entry_matches(*text, command_path)
                                                  : codex_entry_matches(*text, command_path);
  if (!matches) return "not_connected";
  return ai_client_installed(client, env, exists) ? "connected" : "configured";
}

// Between single quotes a POSIX shell takes each character literally except the quote itself,
// which is written by closing, escaping and reopening: it's becomes 'it'\''s'. Empty text gives
// '', still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

// Turns the message alternative into an exception, for commands that cannot go on without a path
// to run.
std::string command_path_or_throw(const std::string& exe) {
  if (exe.empty()) throw std::runtime_error("No se encontró el ejecutable de Zelto Key.");
  auto r = ai_server_command_path(exe, process_env, path_exists);
  if (!is_command_path(r)) throw std::runtime_error(std::get<1>(r));
  return std::get<0>(r);
}

}  // namespace

// The client, the config path and the command are all settled before the write, so an exception
// from those steps leaves the disk untouched.
nlohmann::ordered_json connect_ai_client(const std::string& client_text, const std::string& exe) {
  const auto client = parse_client(client_text);
  if (!client) throw std::runtime_error("Cliente de IA no admitido.");
  const auto path = ai_client_config_path(*client);
  if (!path) throw std::runtime_error("No se encontró la carpeta de configuración de la app de IA.");
  const std::string command = command_path_or_throw(exe);
  auto written = upsert_server_entry(*client, *path, command, now_stamp());
  if (std::holds_alternative<std::string>(written)) throw std::runtime_error(std::get<std::string>(written));
  const auto& reply = std::get<WriteReply>(written);
  nlohmann::ordered_json out;
  out["config_path"] = reply.config_path;
  // A null is written when there was no earlier file, so the key is present in each reply. Both
  // branches name the JSON type because the conditional operator needs a common one.
  out["backup_path"] = reply.backup_path ? nlohmann::ordered_json(*reply.backup_path) : nlohmann::ordered_json(nullptr);
  // Reported but not required: the entry is written even if the client is not installed yet.
  out["client_installed"] = ai_client_installed(*client);
  return out;
}

// A status query, so an unusable command path is not thrown: the message is dropped and both
// clients are reported as not connected without their files being read.
nlohmann::ordered_json ai_clients_connected(const std::string& exe) {
  nlohmann::ordered_json out;
  std::optional<std::string> command;
  if (!exe.empty()) {
    auto r = ai_server_command_path(exe, process_env, path_exists);
    if (is_command_path(r)) command = std::get<0>(r);
  }
  out["claude"] = command ? ai_client_state(AiClient::Claude, *command) : "not_connected";
  out["chatgpt"] = command ? ai_client_state(AiClient::ChatGpt, *command) : "not_connected";
  return out;
}

nlohmann::ordered_json ai_other_app_setup(const std::string& exe) {
  const std::string p = command_path_or_throw(exe);
  nlohmann::ordered_json out;
  out["path"] = p;
  out["instructions"] = "Añade un servidor MCP local llamado \"" + std::string(kServerName) + "\" que ejecute \"" + p +
                        "\" con el argumento --mcp. Después dime que reinicie la app. Más información: " +
                        std::string(kHelpAddress);
  // A command line that the user pastes into a shell: the path is quoted
  // for the shell, so blanks, quotes or "$" in it cannot change the command.
  out["command"] = shell_quote(p) + " --mcp";
  // The text is put together by hand, so the path goes through the JSON quoting; a backslash in a
  // Windows path would otherwise start an escape sequence.
  out["config"] = "{\"mcpServers\":{\"" + std::string(kServerName) + "\":{\"command\":" +
                  textfmt::quote_json_string(p, false) + ",\"args\":[\"--mcp\"]}}}";
  return out;
}

}  // namespace client_config
