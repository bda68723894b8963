/*
 * Turns the JSON arguments of a tool call into typed values, or throws through `fail` at the first
 * rule broken. `parse_analysis_input` reads through one `ToolArguments`, checks the text of the
 * paths, and only then looks at the disk through `real_path_of_shown`. The variant it returns goes
 * on to `parse_analysis_sources`, whose defaults depend on which alternative it holds. The helpers
 * further down judge tracks, codes and stored runs. Nothing here is kept between calls.
 */
#include "ai/tool_args.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "ai/tool_error.hpp"
#include "core/path_input.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace tool_args {

using Json = nlohmann::json;
using tool_error::fail;
using tool_error::trim;

namespace {

// A JSON null comes back as a pointer to that null, unlike `ToolArguments::present`, so callers
// still test the kind. The pointer leads into `a` and lasts no longer than it.
const Json* member(const Json& a, const char* key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

// A number written as text, such as "120", fails here, as do zero, negative numbers, NaN and
// infinity.
bool positive_finite(const Json* v) {
  if (!v || !v->is_number()) return false;
  const double d = v->get<double>();
  return std::isfinite(d) && d > 0;
}

constexpr const char* kOneSource = "Indica una sola fuente: `path` (carpeta), `tracks` (archivos) o `playlist`.";
constexpr std::string_view kTracksKind = "una lista de textos con rutas absolutas de archivos";
constexpr std::string_view kPlaylistKind = "un objeto con `software` y `playlist_id`";

// The entries of `dir` whose names, shown, are `shown` (an MCP client sees a
// byte of a name that is not UTF-8 as U+FFFD), in byte order.
std::vector<std::string> entries_shown_as(const std::string& dir, const std::string& shown) {
  std::vector<std::string> found;
  // `real_path_of_shown` passes an empty `dir` while it is still at the root, and opendir fails on
  // an empty name.
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Only names with bytes that are not UTF-8 are candidates. The caller has already tried the
    // component literally with lstat.
    if (name == "." || name == ".." || textfmt::valid_utf8(name) || textfmt::shown_text(name) != shown) continue;
    found.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the refusal text the same from call to call.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string with_visible_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The lead byte only suggests a length; `valid_utf8` decides. A stray 0x80 is tried as two
    // bytes and fails. In "a", 0xE9, "b" the middle byte asks for three bytes where two remain, so
    // the result is a\xE9b.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length <= bytes.size() && textfmt::valid_utf8(bytes.substr(at, length))) {
      out.append(bytes.substr(at, length));
      at += length;
      continue;
    }
    out += "\\x";
    out += kHex[lead >> 4];
    out += kHex[lead & 0x0F];
    // Step over one byte only, so that a good character right after a bad lead byte is still
    // copied as it is.
    ++at;
  }
  return out;
}

// Walks the path from the root, replacing only components that hold U+FFFD and do not exist
// literally. The path must begin with "/", because the first component is tried as "/" plus its
// text. For "/Music/X", with X such a component, `real` goes from empty to "/Music", and X is then
// looked up among the entries of "/Music".
ShownPath real_path_of_shown(const std::string& path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  struct stat st {};
  // A name may truly contain U+FFFD, so a path that exists as written is taken before any folder
  // is read.
  if (path.find(kReplacement) == std::string::npos || ::lstat(path.c_str(), &st) == 0) return {path, {}};
  std::string real;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string component = path.substr(at, end - at);
    const std::string tried = real + "/" + component;
    if (!component.empty() && component.find(kReplacement) != std::string::npos && ::lstat(tried.c_str(), &st) != 0) {
      const auto found = entries_shown_as(real, component);
      if (found.empty()) return {path, {}};
      // The walk stops at the first ambiguous component. `sharing` then holds paths down to that
      // level only, while `path` stays the whole text received.
      if (found.size() > 1) {
        ShownPath shared{path, {}};
        for (const auto& name : found) shared.sharing.push_back(real + "/" + name);
        return shared;
      }
      component = found.front();
    }
    // The empty component before the leading "/" adds nothing; later empty ones keep their slash,
    // so "/a//b" stays "/a//b". A trailing slash is dropped, because the loop ends before it.
    if (at > 0 || !component.empty()) real += (at > 0 ? "/" : "") + component;
    at = end + 1;
    if (slash == std::string::npos) break;
  }
  return {real, {}};
}

// The entries go through `with_visible_bytes` because `shown_text` would print them all alike.
std::string shared_name_message(const ShownPath& shown) {
  std::vector<std::string> named;
  for (const auto& p : shown.sharing) named.push_back(with_visible_bytes(p));
  return textfmt::shown_text(shown.path) + " se muestra igual para " + std::to_string(shown.sharing.size()) +
         " entradas cuyos nombres no están en UTF-8: " + join_with_last(named, "y") +
         " (cada \\xNN es un byte del nombre). Cambia el nombre de una de ellas para poder elegirla.";
}

// ---- The typed reader ----

ToolArguments::ToolArguments(const Json& arguments, std::string prefix)
    : arguments_(arguments.is_object() ? &arguments : nullptr), prefix_(std::move(prefix)) {}

const Json* ToolArguments::present(std::string_view name) const {
  if (!arguments_) return nullptr;
  const auto it = arguments_->find(std::string(name));
  if (it == arguments_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ToolArguments::quoted(std::string_view name) const { return "`" + prefix_ + std::string(name) + "`"; }

std::string ToolArguments::must_be(std::string_view name, std::string_view what) const {
  return quoted(name) + " debe ser " + std::string(what) + ".";
}

// Always throws, which lets the readers below use the value straight after their kind check.
void ToolArguments::refuse(std::string_view name, std::string_view what, std::string_view refusal) const {
  fail("invalid_arguments", refusal.empty() ? must_be(name, what) : std::string(refusal));
}

std::optional<std::string> ToolArguments::text(std::string_view name, std::string_view what,
                                               std::string_view refusal) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  if (!v->is_string()) refuse(name, what, refusal);
  std::string t = trim(v->get<std::string>());
  // Blank counts as absent, so a value that is returned has at least one character;
  // `parse_analysis_input` relies on this when it reads the first one.
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<bool> ToolArguments::flag(std::string_view name) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) refuse(name, "true o false");
  return v->get<bool>();
}

std::optional<double> ToolArguments::number(std::string_view name, std::string_view what) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  if (!v->is_number()) refuse(name, what);  // a boolean is no number
  return v->get<double>();
}

std::optional<std::uint64_t> ToolArguments::whole(std::string_view name, std::string_view what) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  // The stored kind decides, not the value: 3 is accepted, while 3.0, held as a floating number,
  // is refused.
  const auto n = tool_error::unsigned_of(*v);
  if (!n) refuse(name, what);
  return n;
}

std::optional<std::vector<std::string>> ToolArguments::texts(std::string_view name, std::string_view what) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  if (!v->is_array()) refuse(name, what);
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) refuse(name, what);
    // Blank elements are kept so that the caller can refuse them rather than lose them silently.
    out.push_back(trim(e.get<std::string>()));
  }
  return out;
}

std::optional<ToolArguments> ToolArguments::object(std::string_view name, std::string_view what) const {
  const Json* v = present(name);
  if (!v) return std::nullopt;
  if (!v->is_object()) refuse(name, what);
  // Prefixes build up: inside `playlist`, the member `software` is named `playlist.software` in
  // messages. The new reader points into the same JSON, so it has the same lifetime limit.
  return ToolArguments(*v, prefix_ + std::string(name) + ".");
}

// ---- Which music ----

std::optional<std::string> read_path_argument(const Json& a) { return ToolArguments(a).text("path", kPathKind); }

// All four arguments are read before any is judged, so a `recursive` of the wrong kind is refused
// even when `tracks` is the source and the flag would go unused.
AnalysisInput parse_analysis_input(const Json& a) {
  const ToolArguments args(a);
  const auto path = args.text("path", kPathKind);
  const auto tracks = args.texts("tracks", kTracksKind);
  const auto playlist = args.object("playlist", kPlaylistKind);
  const auto recursive = args.flag("recursive");
  // Counts what is present: a blank `path` beside a `tracks` list gives 0 + 1 + 0 and passes. An
  // empty list still counts as a source and gets its own message below.
  if (int(path.has_value()) + int(tracks.has_value()) + int(playlist.has_value()) != 1)
    fail("invalid_arguments", kOneSource);
  if (tracks) {
    if (tracks->empty()) fail("invalid_arguments", "`tracks` está vacío.");
    // Each rule runs over the whole list before the next, so the message follows the order of the
    // rules, not of the tracks. The network rule comes first because "//nas/a" also begins with
    // "/" and would pass as absolute.
    for (const auto& p : *tracks)
      if (is_network_path(p)) fail("invalid_arguments", "`tracks` no puede incluir archivos de una carpeta de red.");
    for (const auto& p : *tracks)
      if (p.empty() || p[0] != '/') fail("invalid_arguments", "`tracks` debe contener rutas absolutas.");
    // Must come before the disk lookup: lstat takes a C string, which ends at the first NUL and
    // would test a shorter path.
    for (const auto& p : *tracks)
      if (path_input::holds_nul(p)) fail("invalid_arguments", "`tracks` no puede contener rutas con " + std::string(kNulCharacter) + ".");
    FilesInput files;
    for (const auto& p : *tracks) {
      ShownPath shown = real_path_of_shown(p);
      if (shown.sharing.empty()) {
        files.paths.push_back(std::move(shown.path));
      } else {
        // An ambiguous track is set aside, not fatal, while at least one other track remains.
        files.shared.push_back(std::move(shown));
      }
    }
    // Not one track left to analyse: the answer is why.
    if (files.paths.empty()) {
      std::string why;
      for (const auto& s : files.shared) why += (why.empty() ? "" : " ") + shared_name_message(s);
      fail("invalid_arguments", "`tracks`: " + why);
    }
    return files;
  }
  if (playlist) return parse_playlist_arguments(*playlist);
  if (is_network_path(*path)) fail("invalid_arguments", "`path` no puede ser una carpeta de red.");
  // `text` never returns an empty string, so the first character exists.
  if ((*path)[0] != '/') fail("invalid_arguments", std::string(kPathNotAbsolute));
  if (path_input::holds_nul(*path)) fail("invalid_arguments", "`path` no puede contener " + std::string(kNulCharacter) + ".");
  ShownPath folder = real_path_of_shown(*path);
  // A folder is the only source of its request, so an ambiguous one is refused outright, unlike a
  // single track.
  if (!folder.sharing.empty()) fail("invalid_arguments", "`path`: " + shared_name_message(folder));
  return FolderInput{std::move(folder.path), recursive.value_or(true)};
}

PlaylistInput parse_playlist_arguments(const ToolArguments& p) {
  constexpr std::string_view programs = "rekordbox, virtualdj, serato o djay";
  const auto software = p.text("software", programs);
  // The comparison is exact: "Serato" is refused, "serato" accepted. A missing or blank value gets
  // the same message as an unknown one.
  if (!software || (*software != "djay" && *software != "serato" && *software != "rekordbox" && *software != "virtualdj"))
    fail("invalid_arguments", p.must_be("software", programs));
  const auto id = p.text("playlist_id");
  if (!id) fail("invalid_arguments", "Falta " + p.quoted("playlist_id") + ".");
  return PlaylistInput{*software, *id};
}

std::optional<std::string> optional_choice_argument(const Json& a, const std::string& name,
                                                    const std::vector<std::string>& accepted) {
  // One list serves both refusals: `text` uses it for a value of the wrong kind, the end of this
  // function for an unknown text.
  std::string what = "uno de: ";
  for (std::size_t i = 0; i < accepted.size(); ++i) what += (i == 0 ? "" : ", ") + accepted[i];
  const ToolArguments args(a);
  const auto text = args.text(name, what);
  if (!text) return std::nullopt;
  for (const auto& ok : accepted)
    if (*text == ok) return text;
  fail("invalid_arguments", args.must_be(name, what));
}

AnalysisSources parse_analysis_sources(const Json& a, const AnalysisInput& input) {
  static const std::vector<std::string> sources = {"rekordbox", "serato", "virtualDj", "djay", "mixedInKey", "audio"};
  const auto bpm = optional_choice_argument(a, "bpm_source", sources);
  const auto key = optional_choice_argument(a, "key_source", sources);
  const auto energy = optional_choice_argument(a, "energy_source", {"mixedInKey", "audio"});
  const auto missing = optional_choice_argument(a, "missing_data", {"use_zelto", "discard"});
  const auto* playlist = std::get_if<PlaylistInput>(&input);
  AnalysisSources s;
  // Each source falls back on its own. A serato playlist with nothing named gives serato, serato
  // and mixedInKey; a folder or files give audio three times.
  s.bpm = bpm.value_or(playlist ? playlist->software : "audio");
  s.key = key.value_or(playlist ? playlist->software : "audio");
  s.energy = energy.value_or(playlist ? "mixedInKey" : "audio");
  s.missing_data = missing;
  s.bpm_given = bpm.has_value();
  s.key_given = key.has_value();
  s.energy_given = energy.has_value();
  // Choosing a playlist counts as choosing sources; giving only `missing_data` does not.
  s.chosen_by_dj = s.bpm_given || s.key_given || s.energy_given || playlist != nullptr;
  return s;
}

bool is_network_path(std::string_view text) {
  const std::string t = trim(text);
  // Mixed slashes count too, so "/\nas" is a network path, while "/Users" is not.
  return t.size() >= 2 && (t[0] == '/' || t[0] == '\\') && (t[1] == '/' || t[1] == '\\');
}

std::string source_label(std::string_view t) {
  if (t == "djay") return "djay Pro";
  if (t == "serato") return "Serato";
  if (t == "rekordbox") return "Rekordbox";
  // Both spellings occur: playlists carry "virtualdj", the source arguments "virtualDj".
  if (t == "virtualdj" || t == "virtualDj") return "VirtualDJ";
  if (t == "mixedinkey" || t == "mixedInKey") return "Mixed In Key";
  return "Zelto";
}

std::string join_with_last(const std::vector<std::string>& items, std::string_view sep) {
  if (items.empty()) return {};
  std::string out = items[0];
  for (std::size_t i = 1; i + 1 < items.size(); ++i) out += ", " + items[i];
  if (items.size() > 1) out += " " + std::string(sep) + " " + items.back();
  return out;
}

// Only ASCII letters are raised. " 8a " becomes "8A" and gives 8 and 'A'; "+08B" gives 8 and 'B';
// "0A", "13A" and "-5A" parse as numbers but fall outside the range.
std::optional<std::pair<int, char>> parse_camelot_code(std::string_view text) {
  const std::string t = unitext::encode(unitext::decode(trim(text)));
  std::string up;
  for (char c : t) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up.size() < 2) return std::nullopt;
  const char letter = up.back();
  if (letter != 'A' && letter != 'B') return std::nullopt;
  std::string num = up.substr(0, up.size() - 1);
  std::size_t i = 0;
  bool negative = false;
  if (num[0] == '+' || num[0] == '-') negative = num[0] == '-', i = 1;
  // Refuses a sign with no digits, and more than nine digits: 999999999 still fits a 32-bit long,
  // so the sum below cannot overflow.
  if (i >= num.size() || num.size() - i > 9) return std::nullopt;
  long n = 0;
  for (; i < num.size(); ++i) {
    if (num[i] < '0' || num[i] > '9') return std::nullopt;
    n = n * 10 + (num[i] - '0');
  }
  if (negative) n = -n;
  if (n < 1 || n > 12) return std::nullopt;
  return std::make_pair(static_cast<int>(n), letter);
}

// `conflict` and `key_source` can only rule a track out, so their absence is fine; `bpm`, `energy`
// and `camelot` must be there.
bool is_usable_track(const Json& t) {
  if (!t.is_object()) return false;
  if (const Json* c = member(t, "conflict"); c && c->is_boolean() && c->get<bool>()) return false;
  if (const Json* k = member(t, "key_source"); k && k->is_string() && k->get<std::string>() == "error") return false;
  if (!positive_finite(member(t, "bpm")) || !positive_finite(member(t, "energy"))) return false;
  const Json* c = member(t, "camelot");
  const std::string code = c && c->is_string() ? trim(c->get<std::string>()) : "";
  return !code.empty() && code != "?" && code != "??";
}

// Elements without a text title are skipped, so positions in the result may not match those in
// `list`.
std::vector<std::string> collect_titles(const Json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list)
    if (const Json* t = member(e, "title"); t && t->is_string()) out.push_back(t->get<std::string>());
  return out;
}

// List order is part of the text: the same files in another order give another key. `shared` is
// left out; only resolved paths count.
std::string serialise_input(const AnalysisInput& input) {
  Json j;
  if (const auto* f = std::get_if<FolderInput>(&input))
    j["Folder"] = {{"path", f->path}, {"recursive", f->recursive}};
  else if (const auto* fl = std::get_if<FilesInput>(&input))
    j["Files"] = fl->paths;
  else {
    const auto& p = std::get<PlaylistInput>(input);
    j["Playlist"] = {{"software", p.software}, {"playlist_id", p.playlist_id}};
  }
  return tool_error::compact(j);
}

// Not symmetric: only the flags of `w` are read. A request that names nothing matches any stored
// run, whatever defaults it was filled with.
bool sources_match(const AnalysisSources& w, const AnalysisSources& s) {
  if (w.bpm_given && w.bpm != s.bpm) return false;
  if (w.key_given && w.key != s.key) return false;
  if (w.energy_given && w.energy != s.energy) return false;
  if (w.missing_data && w.missing_data != s.missing_data) return false;
  return true;
}

}  // namespace tool_args
