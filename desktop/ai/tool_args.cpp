#include "ai/tool_args.hpp"

#include <cmath>

#include "ai/tool_error.hpp"
#include "core/path_input.hpp"
#include "support/unitext.hpp"

namespace tool_args {

using Json = nlohmann::json;
using tool_error::fail;
using tool_error::trim;

namespace {

const Json* member(const Json& a, const char* key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

std::optional<std::string> non_blank_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trim(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

bool positive_finite(const Json* v) {
  if (!v || !v->is_number()) return false;
  const double d = v->get<double>();
  return std::isfinite(d) && d > 0;
}

constexpr const char* kOneSource = "Indica una sola fuente: `path` (carpeta), `tracks` (archivos) o `playlist`.";

}  // namespace

std::optional<std::string> read_path_argument(const Json& a) { return non_blank_text(member(a, "path")); }

AnalysisInput parse_analysis_input(const Json& a) {
  const auto path = read_path_argument(a);
  std::optional<std::vector<std::string>> tracks;
  std::size_t text_count = 0;
  if (const Json* t = member(a, "tracks"); t && t->is_array()) {
    tracks.emplace();
    for (const auto& e : *t)
      if (e.is_string()) {
        tracks->push_back(trim(e.get<std::string>()));
        ++text_count;
      }
  }
  const Json* playlist = member(a, "playlist");
  if (playlist && !playlist->is_object()) playlist = nullptr;
  if (int(path.has_value()) + int(tracks.has_value()) + int(playlist != nullptr) != 1)
    fail("invalid_arguments", kOneSource);
  if (tracks) {
    if (text_count == 0) fail("invalid_arguments", "`tracks` está vacío.");
    for (const auto& p : *tracks)
      if (is_network_path(p)) fail("invalid_arguments", "`tracks` no puede incluir archivos de una carpeta de red.");
    for (const auto& p : *tracks)
      if (p.empty() || p[0] != '/') fail("invalid_arguments", "`tracks` debe contener rutas absolutas.");
    for (const auto& p : *tracks)
      if (path_input::holds_nul(p)) fail("invalid_arguments", "`tracks` no puede contener rutas con " + std::string(kNulCharacter) + ".");
    return FilesInput{*tracks};
  }
  if (playlist) return parse_playlist_arguments(*playlist, "playlist.");
  if (is_network_path(*path)) fail("invalid_arguments", "`path` no puede ser una carpeta de red.");
  if ((*path)[0] != '/') fail("invalid_arguments", std::string(kPathNotAbsolute));
  if (path_input::holds_nul(*path)) fail("invalid_arguments", "`path` no puede contener " + std::string(kNulCharacter) + ".");
  const Json* r = member(a, "recursive");
  return FolderInput{*path, r && r->is_boolean() ? r->get<bool>() : true};
}

PlaylistInput parse_playlist_arguments(const Json& p, std::string_view prefix) {
  const std::string pre(prefix);
  const auto software = non_blank_text(member(p, "software"));
  if (!software || (*software != "djay" && *software != "serato" && *software != "rekordbox" && *software != "virtualdj"))
    fail("invalid_arguments", "`" + pre + "software` debe ser rekordbox, virtualdj, serato o djay.");
  const auto id = non_blank_text(member(p, "playlist_id"));
  if (!id) fail("invalid_arguments", "Falta `" + pre + "playlist_id`.");
  return PlaylistInput{*software, *id};
}

std::optional<std::string> optional_choice_argument(const Json& a, const std::string& name,
                                                    const std::vector<std::string>& accepted) {
  const auto text = non_blank_text(member(a, name.c_str()));
  if (!text) return std::nullopt;
  for (const auto& ok : accepted)
    if (*text == ok) return text;
  std::string joined;
  for (const auto& ok : accepted) joined += (joined.empty() ? "" : ", ") + ok;
  fail("invalid_arguments", "`" + name + "` debe ser uno de: " + joined + ".");
}

AnalysisSources parse_analysis_sources(const Json& a, const AnalysisInput& input) {
  static const std::vector<std::string> sources = {"rekordbox", "serato", "virtualDj", "djay", "mixedInKey", "audio"};
  const auto bpm = optional_choice_argument(a, "bpm_source", sources);
  const auto key = optional_choice_argument(a, "key_source", sources);
  const auto energy = optional_choice_argument(a, "energy_source", {"mixedInKey", "audio"});
  const auto missing = optional_choice_argument(a, "missing_data", {"use_zelto", "discard"});
  const auto* playlist = std::get_if<PlaylistInput>(&input);
  AnalysisSources s;
  s.bpm = bpm.value_or(playlist ? playlist->software : "audio");
  s.key = key.value_or(playlist ? playlist->software : "audio");
  s.energy = energy.value_or(playlist ? "mixedInKey" : "audio");
  s.missing_data = missing;
  s.bpm_given = bpm.has_value();
  s.key_given = key.has_value();
  s.energy_given = energy.has_value();
  s.chosen_by_dj = s.bpm_given || s.key_given || s.energy_given || playlist != nullptr;
  return s;
}

bool is_network_path(std::string_view text) {
  const std::string t = trim(text);
  return t.size() >= 2 && (t[0] == '/' || t[0] == '\\') && (t[1] == '/' || t[1] == '\\');
}

std::string source_label(std::string_view t) {
  if (t == "djay") return "djay Pro";
  if (t == "serato") return "Serato";
  if (t == "rekordbox") return "Rekordbox";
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

bool is_usable_track(const Json& t) {
  if (!t.is_object()) return false;
  if (const Json* c = member(t, "conflict"); c && c->is_boolean() && c->get<bool>()) return false;
  if (const Json* k = member(t, "key_source"); k && k->is_string() && k->get<std::string>() == "error") return false;
  if (!positive_finite(member(t, "bpm")) || !positive_finite(member(t, "energy"))) return false;
  const Json* c = member(t, "camelot");
  const std::string code = c && c->is_string() ? trim(c->get<std::string>()) : "";
  return !code.empty() && code != "?" && code != "??";
}

std::vector<std::string> collect_titles(const Json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list)
    if (const Json* t = member(e, "title"); t && t->is_string()) out.push_back(t->get<std::string>());
  return out;
}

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

bool sources_match(const AnalysisSources& w, const AnalysisSources& s) {
  if (w.bpm_given && w.bpm != s.bpm) return false;
  if (w.key_given && w.key != s.key) return false;
  if (w.energy_given && w.energy != s.energy) return false;
  if (w.missing_data && w.missing_data != s.missing_data) return false;
  return true;
}

}  // namespace tool_args
