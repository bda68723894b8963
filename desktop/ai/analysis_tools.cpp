/*
 * Runs audio analysis for AI clients and shapes the results into tool replies. A call's arguments
 * become an input and a choice of sources, a job is opened, and the run comes either from a small
 * in-memory cache or from the engine. An engine run has two steps: a preparation that reports what
 * the chosen sources lack, and an execution that needs a consent record built from that report. If
 * the DJ has to decide first, the call fails with the question to ask and the prepared session is
 * discarded. Failures travel as ToolFailure; the cache is shared between calls and guarded by its
 * own mutex.
 */
#include "ai/analysis_tools.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/json_input.hpp"
#include "ai/tool_collaborators.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace analysis_tools {

using Json = nlohmann::json;
using tool_args::AnalysisInput;
using tool_args::AnalysisSources;
using tool_error::fail;

namespace {

// Indexing a const JSON object with an absent key is undefined behaviour, so the key is checked
// first. An absent key gives nothing, which callers turn into 0.
std::optional<std::uint64_t> whole(const Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return std::nullopt;
  return tool_error::unsigned_of(v[key]);
}

// These three arrays and source_of share one index: 0 is BPM, 1 is key, 2 is energy. The loops
// below rely on it, so an entry added or moved in one must change in the others too. kFields holds
// the names used in the engine's JSON, the other two the wording shown to the DJ.
const char* kFields[] = {"bpm", "key", "energy"};
const char* kLabels[] = {"BPM", "Key", "Energía"};
const char* kPhrases[] = {"el BPM", "la tonalidad", "la energía"};

const std::string& source_of(const AnalysisSources& s, int i) { return i == 0 ? s.bpm : i == 1 ? s.key : s.energy; }

// Picks the sentence that tells the DJ why a library could not be read. The state is tested before
// the code, so a block with state "empty" and some code still reads as an empty library; an
// unknown code falls through to the general sentence at the end.
std::string block_reason(const Json& b) {
  const std::string state = b.value("state", "");
  const std::string code = b.contains("code") && b["code"].is_string() ? b["code"].get<std::string>() : "";
  if (state == "not_found") return "No encontramos tu biblioteca en este equipo.";
  if (state == "empty") return "Tu biblioteca está vacía.";
  if (code == "permission_denied")
    return "Zelto no tiene permiso para leer tu biblioteca. Dale permiso de lectura a Zelto y vuelve a intentarlo.";
  if (code == "unreadable")
    return "No pudimos abrir el archivo de tu biblioteca. Ábrela en tu programa para comprobar que funciona o usa otra "
           "fuente.";
  if (code == "malformed")
    return "Tu biblioteca parece dañada o incompleta. Ábrela en tu programa para repararla o usa otra fuente.";
  if (code == "unsupported_schema")
    return "Tu versión de este programa todavía no es compatible. Reintentar no lo arregla; lo corregimos en una "
           "próxima actualización.";
  if (code == "unlock_failed")
    return "No pudimos desbloquear tu biblioteca de Rekordbox: falta su clave o la clave indicada no es la de "
           "esta biblioteca. La clave se lee, por este orden, de la variable de entorno ZELTO_REKORDBOX_KEY, "
           "de la primera línea del archivo que indique ZELTO_REKORDBOX_KEY_FILE o de la primera línea de "
           "~/.config/zelto-key/rekordbox.key (de $XDG_CONFIG_HOME/zelto-key/rekordbox.key si XDG_CONFIG_HOME "
           "está definida). Pon allí la clave de tu biblioteca y vuelve a intentarlo.";
  if (code == "dependency_missing")
    return "Es un fallo nuestro: falta un componente de la app. Reintentar no lo arregla; lo corregimos en la "
           "próxima actualización.";
  if (code == "changed_during_read")
    return "Tu biblioteca cambió mientras la leíamos. Cierra el programa y vuelve a intentarlo.";
  if (code == "library_busy")
    return "Otro programa está usando tu biblioteca en este momento. Ciérralo y vuelve a intentarlo.";
  return "No pudimos comprobar tu biblioteca. Vuelve a intentarlo; si sigue fallando, usa otra fuente.";
}

}  // namespace

// Decides what the execution may take from the audio instead of the chosen source. It either
// returns the two consent maps or throws "source_consent_required" with a question for the DJ.
// Blocks are libraries that could not be read at all; holes are files for which a readable source
// has no value.
ConsentMaps decide_source_consent(const Json& summary, const AnalysisSources& s) {
  const Json holes = summary.is_object() && summary.contains("audio_holes_if_fallback_approved")
                         ? summary["audio_holes_if_fallback_approved"]
                         : Json::object();
  // A missing or malformed count is taken as 0, meaning no holes for that field.
  std::uint64_t n[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) n[i] = whole(holes, kFields[i]).value_or(0);
  const bool any_holes = n[0] > 0 || n[1] > 0 || n[2] > 0;
  std::vector<Json> blocks;
  if (summary.is_object() && summary.contains("connector_blocks") && summary["connector_blocks"].is_array())
    for (const auto& b : summary["connector_blocks"]) blocks.push_back(b);
  std::vector<int> questions;
  // Only a field taken from a program can raise a question, since a field already measured from
  // audio needs no permission. With BPM from "audio" and 4 key holes in "rekordbox", the list
  // holds index 1 alone.
  for (int i = 0; i < 3; ++i)
    if (source_of(s, i) != "audio" && n[i] > 0) questions.push_back(i);
  ConsentMaps maps;
  // Each field gets an entry here, so the map has all three keys whichever way the function
  // returns. A field with source "audio" is marked true only if some field has holes: with BPM
  // from audio and 4 key holes, bpm is true and key stays false until the DJ agrees.
  for (int i = 0; i < 3; ++i) maps.audio_fill[kFields[i]] = any_holes && source_of(s, i) == "audio";
  // Anything but a JSON true counts as no consent needed.
  const bool requires_consent = summary.is_object() && summary.contains("requires_consent") &&
                                summary["requires_consent"].is_boolean() && summary["requires_consent"].get<bool>();
  // True when a blocked library was meant to supply field i, judged by the "fields" list of each
  // block.
  auto block_fields = [&](int i) {
    for (const auto& b : blocks)
      if (b.is_object() && b.contains("fields") && b["fields"].is_array())
        for (const auto& f : b["fields"])
          if (f == kFields[i]) return true;
    return false;
  };
  if (!requires_consent || (blocks.empty() && questions.empty())) return maps;
  // "discard" only answers the question about files without a value. For a blocked library with no
  // such files it is no answer, so the code goes on to ask; "use_zelto" settles both cases.
  if (s.missing_data && (*s.missing_data == "use_zelto" || !questions.empty())) {
    for (const auto& b : blocks)
      if (b.is_object() && b.contains("brand") && b["brand"].is_string()) maps.connector_fallbacks[b["brand"].get<std::string>()] = true;
    // An answer approves audio for the fields of a blocked library, even when it is "discard".
    for (int i = 0; i < 3; ++i)
      if (block_fields(i)) maps.audio_fill[kFields[i]] = true;
    // Runs after the blocked fields on purpose: where a field has holes, the DJ's answer has the
    // last word. With "discard" it is set to false, which overwrites a true from the loop above.
    for (int i : questions) maps.audio_fill[kFields[i]] = *s.missing_data == "use_zelto";
    return maps;
  }
  std::vector<std::string> parts;
  if (!blocks.empty()) {
    // Kept parallel to blocks, one label per block, because the reasons below take the label by
    // the block's index.
    std::vector<std::string> brands;
    for (const auto& b : blocks)
      brands.push_back(tool_args::source_label(b.is_object() && b.contains("brand") && b["brand"].is_string()
                                                   ? b["brand"].get<std::string>()
                                                   : ""));
    const std::string names = tool_args::join_with_last(brands, "ni");
    parts.push_back("No pudimos leer " + names + ".");
    // A single block needs no name before its reason, as the sentence before has just given it;
    // with several, each reason is prefixed by its program.
    for (std::size_t i = 0; i < blocks.size(); ++i)
      parts.push_back(blocks.size() == 1 ? block_reason(blocks[i]) : brands[i] + ": " + block_reason(blocks[i]));
    const auto total = whole(summary, "total").value_or(0);
    std::vector<std::string> phrases;
    for (int i = 0; i < 3; ++i)
      if (block_fields(i)) phrases.push_back(kPhrases[i]);
    parts.push_back("Sin " + names + ", Zelto tiene que escuchar " +
                    (total == 1 ? std::string("1 tema") : "los " + std::to_string(total) + " temas") + " para sacar " +
                    tool_args::join_with_last(phrases, "y") + ". Puede tardar bastante.");
  }
  // One question per field with holes, in singular or plural by its count: 1 gives "1 archivo no
  // tiene", 3 gives "3 archivos no tienen".
  for (int i : questions) {
    const bool one = n[i] == 1;
    parts.push_back(std::to_string(n[i]) + " " + (one ? "archivo no tiene" : "archivos no tienen") + " " + kLabels[i] +
                    " de " + tool_args::source_label(source_of(s, i)) + ". ¿Usar Zelto para " +
                    (one ? "analizarlo" : "analizarlos") + "? " +
                    (one ? "Si no, se descarta el track completo." : "Si no, se descartan los tracks completos."));
  }
  const std::string lead = "Pregunta al DJ y repite la misma llamada con `missing_data`";
  std::string then;
  // The instruction offers only answers that the check on missing_data accepts. With blocks alone
  // "discard" is not offered; when there are questions both words are, and their meaning is
  // spelled out for the case at hand.
  if (!blocks.empty() && questions.empty())
    then = lead + ": \"use_zelto\" (Analizar con Zelto), o con otra fuente. Todavía no se ha analizado nada.";
  else if (!blocks.empty())
    then = lead +
           ": \"use_zelto\" (Analizar con Zelto y usar Zelto también para los archivos sin dato) o \"discard\" (Analizar "
           "con Zelto lo que el programa no pudo dar y descartar los tracks sin el otro dato), o con otra fuente. "
           "Todavía no se ha analizado nada.";
  else
    then = lead +
           ": \"use_zelto\" (Sí, usar Zelto) o \"discard\" (No, descartar track completo), o con otra fuente. Todavía no "
           "se ha analizado nada.";
  std::string ask;
  for (const auto& p : parts) ask += (ask.empty() ? "" : " ") + p;
  // The ordered type keeps the question ahead of the instruction in the text the client reads.
  nlohmann::ordered_json message;
  message["ask_dj"] = ask;
  message["then"] = then;
  // The error message is itself a JSON text. The replace handler turns bytes that are not UTF-8
  // into U+FFFD, where the default handler would throw and hide the question.
  fail("source_consent_required", message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Keeps the reason code as given and adds a sentence for it. A code not in the table still gets
// the general message, so each entry has a non-empty text.
Json unusable_track(const std::string& path, const std::string& reason) {
  static const std::pair<const char*, const char*> kWhy[] = {
      {"missing", "No hay ningún archivo en esa ruta."},
      {"not_a_file", "Esa ruta no es un archivo (es una carpeta u otra cosa)."},
      {"not_audio", "No es un archivo de audio que Zelto Key analice (mp3, wav, m4a, aif, aiff, flac, ogg o wma)."},
      {"unreadable", "No se pudo leer ese archivo."},
      {"not_absolute", "No es una ruta absoluta."},
  };
  std::string message = "No se pudo usar esa canción.";
  for (const auto& [code, text] : kWhy)
    if (reason == code) message = text;
  return Json{{"path", path}, {"reason", reason}, {"message", message}};
}

// Entry for a shown path that several files share: the reason is "shared_name" and "files" lists
// the candidates, with their bytes made visible so that the DJ can tell them apart.
Json shared_name_track(const tool_args::ShownPath& shown) {
  Json entries = Json::array();
  for (const auto& p : shown.sharing) entries.push_back(tool_args::with_visible_bytes(p));
  return Json{{"path", shown.path},
              {"reason", "shared_name"},
              {"message", tool_args::shared_name_message(shown)},
              {"files", entries}};
}

// One full engine run: prepare, decide consent, execute, read the event lines, add danceability.
// With paths or a playlist the folder is still sent along. It does not touch the cache, and apart
// from the danceability step a failure leaves as an exception.
RunResult run_ai_analysis(app_handle::AppHandle& app, std::uint64_t job_id, const std::string& folder,
                          const std::optional<std::vector<std::string>>& paths,
                          const std::optional<std::pair<std::string, std::vector<std::string>>>& playlist,
                          const AnalysisSources& s, bool recursive) {
  // Taken once, so that the session is prepared, discarded and executed through the same set of
  // functions.
  const auto c = tool_collaborators::current();
  auto failure = [](const std::exception& e) { return tool_error::ToolFailure(tool_error::tool_error_from_text(e.what())); };
  // trustTags is false only when BPM, key and energy are all measured from audio; a single field
  // from another source is enough to make it true.
  Json args{{"folder", folder},
            {"recursive", recursive},
            {"trustTags", !(s.bpm == "audio" && s.key == "audio" && s.energy == "audio")},
            {"bpmSource", s.bpm},
            {"keySource", s.key},
            {"energySource", s.energy},
            {"audioEngine", "wendra"}};
  if (paths) args["paths"] = *paths;
  if (playlist) args["playlistIdentity"] = {{"brand", playlist->first}, {"ids", playlist->second}};
  std::string prepared;
  try {
    prepared = c.prepare_analysis(app, args);
  } catch (const tool_error::ToolFailure&) {
    // Passed on unchanged, since building a new failure from its text could lose the code it
    // already carries.
    throw;
  } catch (const std::exception& e) {
    throw failure(e);
  }
  Json summary;
  try {
    summary = json_input::parse_with_bytes(prepared);
  } catch (const std::exception&) {
    // Text that does not parse is treated like a reply without a session, so both end in the same
    // contract error below.
    summary = nullptr;
  }
  if (!summary.is_object() || !summary.contains("session_id") || !summary["session_id"].is_string())
    throw tool_error::ToolFailure(tool_error::tool_error_from_text("prepared_contract_invalid"));
  const std::string session = summary["session_id"].get<std::string>();
  // The paths asked for that the preparation left out, each with why.
  Json unusable = Json::array();
  // Entries without a textual path and reason are passed over; the rest keep the preparation's
  // order.
  if (summary.contains("skipped_paths") && summary["skipped_paths"].is_array())
    for (const auto& skipped : summary["skipped_paths"])
      if (skipped.is_object() && skipped.contains("path") && skipped["path"].is_string() && skipped.contains("reason") &&
          skipped["reason"].is_string())
        unusable.push_back(unusable_track(skipped["path"].get<std::string>(), skipped["reason"].get<std::string>()));
  ConsentMaps maps;
  try {
    maps = decide_source_consent(summary, s);
  } catch (const tool_error::ToolFailure&) {
    // A refused consent ends the call, and the repeated call prepares anew, so this session is
    // given back. An error while discarding is swallowed because the DJ's question must reach the
    // client, not the cleanup's failure.
    try {
      c.discard_prepared_analysis(app, session);
    } catch (...) {
    }
    // Rethrows the consent failure: the inner handler has finished, so the outer exception is the
    // current one again.
    throw;
  }
  // Ties the decision to this one session by its id and carries both maps, also when nothing had
  // to be asked.
  const Json consent{{"schema", "zelto.analysis-consent@1"},
                     {"session_id", session},
                     {"connector_fallbacks", maps.connector_fallbacks},
                     {"audio_fill", maps.audio_fill}};
  std::string output;
  try {
    output = c.execute_prepared_analysis(app, job_id, session, consent);
  } catch (const std::exception& e) {
    throw failure(e);
  }
  std::vector<Json> lines;
  std::size_t start = 0;
  // The output is one JSON value per line. The comparison is <= because start may equal the size
  // after a final line feed; substr accepts that position and gives an empty line.
  while (start <= output.size()) {
    auto lf = output.find('\n', start);
    std::string line = output.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // Lines ending in CR LF lose the CR as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      // A line that is not JSON is skipped, so stray text between the events does not spoil the
      // run.
      lines.push_back(json_input::parse_with_bytes(line));
    } catch (const std::exception&) {
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Points into lines, which must stay unchanged for as long as done is used.
  const Json* done = nullptr;
  // Searches from the end, so the last complete "done" event wins over an earlier one. An event
  // without a tracks array does not count, and with none left the run has failed.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->is_object() && it->contains("event") && (*it)["event"] == "done" && it->contains("tracks") &&
        (*it)["tracks"].is_array()) {
      done = &*it;
      break;
    }
  if (!done) throw tool_error::ToolFailure(tool_error::tool_error_from_text("analysis_failed"));
  RunResult r;
  r.tracks = (*done)["tracks"];
  // The tracks the engine could not finish, each named with its reason and
  // the engine's words for it; none of them is a path the preparation left
  // out, which the engine never got.
  const std::uint64_t skipped = unusable.size();
  if (done->contains("failed") && (*done)["failed"].is_array())
    for (const auto& f : (*done)["failed"])
      if (f.is_object() && f.contains("path") && f["path"].is_string()) {
        // A missing or non-text member becomes an empty string, so later code can read reason and
        // message as strings.
        auto text = [&](const char* k) { return f.contains(k) && f[k].is_string() ? f[k].get<std::string>() : ""; };
        unusable.push_back(Json{{"path", f["path"]}, {"reason", text("reason")}, {"message", text("message")}});
      }
  const std::uint64_t failed = unusable.size() - skipped;
  const auto total = whole(*done, "total").value_or(0), analysed = whole(*done, "analyzed").value_or(0);
  // The engine's totals may show more losses than its list names, so the larger of the two is
  // used. With 2 paths left out, 1 failure listed, total 10 and analyzed 7, the count is 2 +
  // max(1, 3) = 5. The comparison before the subtraction keeps the unsigned difference from
  // wrapping round.
  r.failed_count = skipped + std::max(failed, total > analysed ? total - analysed : 0);
  r.unusable = std::move(unusable);
  if (done->contains("cache_notice") && (*done)["cache_notice"].is_string())
    r.cache_notice = (*done)["cache_notice"].get<std::string>();
  // The set asks for each path once, even if a playlist holds the same track twice; the loop below
  // then gives the value to both copies.
  std::set<std::string> unique;
  for (const auto& t : r.tracks)
    if (t.is_object() && t.contains("path") && t["path"].is_string()) unique.insert(t["path"].get<std::string>());
  // Danceability is an extra: if measuring it fails, the tracks go out without it and the analysis
  // still counts as done.
  try {
    const Json map = c.compute_danceability(app, std::vector<std::string>(unique.begin(), unique.end()));
    for (auto& t : r.tracks) {
      if (!t.is_object() || !t.contains("path") || !t["path"].is_string() || !map.is_object()) continue;
      auto it = map.find(t["path"].get<std::string>());
      if (it == map.end() || !it->is_number()) continue;
      const double d = it->get<double>();
      // Only finite values from 1 to 10 are stored, for example 7.5 but not 0. The number is
      // copied as it came, without a trip through double.
      if (std::isfinite(d) && d >= 1.0 && d <= 10.0) t["danceability"] = *it;
    }
  } catch (...) {
  }
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

// One kept run with the two things that identify it, the serialised input and the sources, and the
// time it was stored. That time is not renewed by a hit, so an entry expires a fixed span after
// its analysis.
struct CacheEntry {
  std::string input;
  AnalysisSources sources;
  Clock::time_point stored;
  AnalysisRun run;
};

// Recent runs, oldest at the front because new ones are appended. The mutex guards both the
// entries and the shift, so now() must be called with it held.
struct Cache {
  std::mutex mu;
  std::deque<CacheEntry> entries;
  // Added to the steady clock so that tests can age entries without waiting; zero otherwise.
  Clock::duration shift{0};
  Clock::time_point now() const { return Clock::now() + shift; }
};

Cache& cache() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static Cache& c = *new Cache;
  return c;
}

// The folder part of a path, or an empty string where there is none: "/music/a.mp3" gives
// "/music", "a.mp3" gives "". The root is its own parent, hence the comparison.
std::string parent_text(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.has_parent_path() || p.parent_path() == p) return "";
  return p.parent_path().string();
}

// Explains to the client where the values came from. A playlist whose BPM and key both come from
// its own program is tested first, even if the DJ chose the sources; then an explicit choice; last
// the audio default, which also suggests asking for faster sources.
std::string sources_note(const AnalysisInput& input, const AnalysisSources& s) {
  const std::string b = tool_args::source_label(s.bpm), k = tool_args::source_label(s.key),
                    e = tool_args::source_label(s.energy);
  std::string sentence;
  const auto* pl = std::get_if<tool_args::PlaylistInput>(&input);
  if (pl && s.bpm == pl->software && s.key == pl->software)
    sentence = "Playlist de " + b + ": BPM y tonalidad leídos de " + b + ", como en la app; energía de " + e +
               (s.energy_given ? "" : ", la fuente por defecto de la app, porque no se indicó: pregunta al DJ si su "
                                      "energía viene de Mixed In Key o de Zelto") +
               ".";
  else if (s.chosen_by_dj)
    sentence = "BPM de " + b + ", tonalidad de " + k + " y energía de " + e + ".";
  else
    sentence =
        "BPM, tonalidad y energía analizados del audio con Zelto, porque no se indicó la fuente. Si el DJ ya tiene "
        "estas canciones analizadas con Rekordbox, Serato, VirtualDJ, djay Pro o Mixed In Key, pregúntale y repite la "
        "llamada con `bpm_source`, `key_source` y `energy_source`: leer esos datos es mucho más rápido que escuchar "
        "cada archivo.";
  return sentence + " La bailabilidad se mide siempre del audio.";
}

}  // namespace

// Returns one record per program as the listing gives them, without checking the records
// themselves, so callers must test each for its members. A reply that is no JSON array becomes
// "dj_playlists_failed".
std::vector<Json> list_playlists_for_tools(app_handle::AppHandle& app, const std::vector<std::string>& brands) {
  std::string text;
  try {
    text = tool_collaborators::current().list_dj_playlists(app, brands);
  } catch (const std::exception& e) {
    throw tool_error::ToolFailure(tool_error::tool_error_from_text(e.what()));
  }
  Json parsed;
  try {
    parsed = json_input::parse_with_bytes(text);
  } catch (const std::exception&) {
    parsed = nullptr;
  }
  if (!parsed.is_array()) throw tool_error::ToolFailure(tool_error::tool_error_from_text("dj_playlists_failed"));
  return std::vector<Json>(parsed.begin(), parsed.end());
}

namespace {

// The run of an input, analysed now or kept from a recent identical call.
AnalysisRun analysed_or_kept(app_handle::AppHandle& app, const ai_jobs::JobHandle& job, const AnalysisInput& input,
                             const AnalysisSources& s) {
  // Input and sources together decide whether a kept run fits: the same folder with other sources
  // is analysed again.
  const std::string key = tool_args::serialise_input(input);
  {
    Cache& c = cache();
    // Held for the search and the copy only. The analysis below runs unlocked, so a long run does
    // not block other calls; two identical calls at once may therefore both analyse, and the later
    // one replaces the earlier entry.
    std::lock_guard lock(c.mu);
    // Newest first, so the most recent of several fitting runs is returned. A hit does not look at
    // the disk again: changed files show up only once the entry has expired.
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it)
      if (it->input == key && c.now() - it->stored < kCacheMaxAge && tool_args::sources_match(s, it->sources))
        return it->run;
  }
  AnalysisRun run;
  RunResult result;
  if (const auto* f = std::get_if<tool_args::FolderInput>(&input)) {
    result = run_ai_analysis(app, job.id(), f->path, std::nullopt, std::nullopt, s, f->recursive);
  } else if (const auto* fl = std::get_if<tool_args::FilesInput>(&input)) {
    result = run_ai_analysis(app, job.id(), parent_text(fl->paths.front()), fl->paths, std::nullopt, s, false);
  } else {
    // The last alternative of the input, so get() cannot fail here. The playlist is looked up in
    // its own program's library alone, and its track paths then go through the same run as a list
    // of files.
    const auto& pl = std::get<tool_args::PlaylistInput>(input);
    // The id as the library has it; an MCP client sees bytes of it that are
    // not UTF-8 as U+FFFD, so the id as shown finds the one playlist it shows.
    const Json* found = nullptr;
    std::vector<const Json*> shown_as;
    // found and shown_as point into this vector, so it has to live until the last use of found.
    const auto records = list_playlists_for_tools(app, {pl.software});
    for (const auto& rec : records) {
      if (!rec.is_object() || !rec.contains("playlists") || !rec["playlists"].is_array()) continue;
      for (const auto& p : rec["playlists"]) {
        if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
        const auto& id = p["id"].get_ref<const std::string&>();
        // An exact id ends the search at once and beats any id that merely looks the same, even
        // one met earlier.
        if (id == pl.playlist_id) {
          found = &p;
          break;
        }
        if (textfmt::shown_text(id) == pl.playlist_id) shown_as.push_back(&p);
      }
      if (found) break;
    }
    // An id that only matches as shown is accepted when it is unambiguous. Two playlists shown
    // alike give "playlist_not_found" rather than a guess.
    if (!found && shown_as.size() == 1) found = shown_as.front();
    if (!found) fail("playlist_not_found", "No encuentro esa playlist. Usa list_dj_playlists para ver las que hay.");
    // From here on the library's own id is used, not the one the client sent, as the two may
    // differ in bytes.
    const std::string playlist_id = (*found)["id"].get<std::string>();
    std::vector<std::string> tracks;
    if (found->contains("tracks") && (*found)["tracks"].is_array())
      for (const auto& t : (*found)["tracks"])
        if (t.is_string()) tracks.push_back(t.get<std::string>());
    // Must come before the run, which takes the folder from the first track.
    if (tracks.empty()) fail("no_tracks", "Esa playlist no tiene canciones en este ordenador.");
    // One track on a network path refuses the whole playlist, before anything has been prepared.
    for (const auto& t : tracks)
      if (tool_args::is_network_path(t))
        fail("invalid_arguments",
             "Esa playlist tiene canciones en una carpeta de red, y Zelto Key solo analiza archivos locales.");
    // Members the record lacks become null, so the reply has the same keys for each playlist.
    run.playlist = Json{{"software", pl.software},
                        {"playlist_id", playlist_id},
                        {"name", found->value("name", Json(nullptr))},
                        {"folder", found->value("folder", Json(nullptr))},
                        {"missing", found->value("missing", Json(nullptr))}};
    result = run_ai_analysis(app, job.id(), parent_text(tracks.front()), tracks,
                             std::make_pair(pl.software, std::vector<std::string>{playlist_id}), s, false);
  }
  // A run without a single track is an error, with the reason for each path in its message.
  // Because it throws here, an empty result is not kept and a repeated call tries again.
  if (result.tracks.empty()) {
    std::string why;
    for (const auto& u : result.unusable)
      why += " " + textfmt::shown_text(u["path"].get<std::string>()) + ": " + u["message"].get<std::string>();
    if (const auto* files = std::get_if<tool_args::FilesInput>(&input))
      for (const auto& shared : files->shared) why += " " + tool_args::shared_name_message(shared);
    fail("no_tracks", "No se encontraron canciones que se pudieran analizar." + why);
  }
  run.tracks = std::move(result.tracks);
  run.failed_count = result.failed_count;
  run.unusable = std::move(result.unusable);
  run.cache_notice = result.cache_notice;
  run.analysis_sources = Json{{"bpm", s.bpm},
                              {"key", s.key},
                              {"energy", s.energy},
                              {"chosen_by_dj", s.chosen_by_dj},
                              {"note", sources_note(input, s)}};
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    const auto now = c.now();
    // Drops expired entries and the one this run replaces, then makes room by removing from the
    // front, where the oldest are. An entry of exactly kCacheMaxAge is expired here and is no hit
    // in the search above.
    std::erase_if(c.entries, [&](const CacheEntry& e) {
      return (e.input == key && e.sources == s) || now - e.stored >= kCacheMaxAge;
    });
    while (c.entries.size() >= kCacheEntries) c.entries.pop_front();
    c.entries.push_back(CacheEntry{key, s, now, run});
  }
  return run;
}

}  // namespace

AnalysisRun run_tool_analysis(app_handle::AppHandle& app, const ai_jobs::JobHandle& job, const AnalysisInput& input,
                              const AnalysisSources& s) {
  // A copy of the kept run, so the additions below do not reach the cache. Added before storing,
  // they would be appended again with each hit.
  AnalysisRun run = analysed_or_kept(app, job, input, s);
  // Tracks asked for by a name several files share were not analysed: named.
  if (const auto* files = std::get_if<tool_args::FilesInput>(&input)) {
    for (const auto& shared : files->shared) run.unusable.push_back(shared_name_track(shared));
    // These tracks were asked for and not delivered, so they count as failed: 1 failure and 2
    // shared names give 3.
    run.failed_count += files->shared.size();
  }
  return run;
}

// The track as the client sees it. The basic members are there for each track, null when unknown,
// while artist and danceability appear only when they have a value.
Json track_tool_view(const Json& t) {
  auto copy = [&](const char* k) { return t.is_object() && t.contains(k) ? t[k] : Json(nullptr); };
  Json v;
  v["title"] = copy("title");
  const std::string path = t.is_object() && t.contains("path") && t["path"].is_string() ? t["path"].get<std::string>() : "";
  v["path"] = path;
  std::string folder;
  // The folder is just the last name of the parent: "/music/House/a.mp3" gives "House". A file
  // directly under the root, or under "." or "..", gives an empty string.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!path.empty() && parent.has_filename() && parent.filename() != "." && parent.filename() != "..")
    folder = unitext::encode(unitext::decode(parent.filename().native()));
  v["folder"] = folder;
  for (const char* k : {"bpm", "key", "camelot", "energy"}) v[k] = copy(k);
  const auto code = t.is_object() && t.contains("camelot") && t["camelot"].is_string()
                        ? tool_args::parse_camelot_code(t["camelot"].get<std::string>())
                        : std::nullopt;
  if (code) {
    const int n = code->first;
    const char l = code->second, other = l == 'A' ? 'B' : 'A';
    // Wraps a number round the twelve positions of the Camelot wheel and adds 1, so callers pass
    // one less than the number they want. The second +12 handles negatives: for n = 1, n - 2 is
    // -1, which gives 12; for n = 12, w(12) gives 1.
    auto w = [](int x) { return ((x % 12) + 12) % 12 + 1; };
    auto c = [](int num, char letter) { return std::to_string(num) + letter; };
    // For 8A the perfect keys are 8A, 7A, 9A and 8B, and the extended ones 6A and 10A, two steps
    // away on the same letter.
    v["compatible_keys"] = {{"perfect", {c(n, l), c(w(n - 2), l), c(w(n), l), c(n, other)}},
                            {"extended", {c(w(n - 3), l), c(w(n + 1), l)}}};
  } else {
    // A missing or unreadable code gives null, which a client can tell from an empty list.
    v["compatible_keys"] = nullptr;
  }
  for (const char* k : {"artist", "danceability"})
    if (t.is_object() && t.contains(k) && !t[k].is_null()) v[k] = t[k];
  return v;
}

// Gives the number of tracks in place of the paths, which keeps the listing short. A record
// without a tracks array counts as 0.
Json playlist_tool_item(const Json& r) {
  auto copy = [&](const char* k) { return r.is_object() && r.contains(k) ? r[k] : Json(nullptr); };
  return Json{{"playlist_id", copy("id")},
              {"name", copy("name")},
              {"folder", copy("folder")},
              {"track_count", r.is_object() && r.contains("tracks") && r["tracks"].is_array() ? r["tracks"].size() : 0},
              {"missing", copy("missing")}};
}

// Lists the playlists of all four programs, or of the one named in "software". A program that
// could not be read still has its entry, with its state and code and an empty list.
Json list_dj_playlists_tool(app_handle::AppHandle& app, const Json& a) {
  std::vector<std::string> brands = {"rekordbox", "virtualdj", "serato", "djay"};
  constexpr std::string_view accepted = "rekordbox, virtualdj, serato o djay";
  const tool_args::ToolArguments args(a);
  if (const auto s = args.text("software", accepted)) {
    // An unknown name is refused before any library is read.
    if (std::find(brands.begin(), brands.end(), *s) == brands.end())
      fail("invalid_arguments", args.must_be("software", accepted));
    brands = {*s};
  }
  Json programs = Json::array();
  for (const auto& rec : list_playlists_for_tools(app, brands)) {
    auto copy = [&](const char* k) { return rec.is_object() && rec.contains(k) ? rec[k] : Json(nullptr); };
    Json items = Json::array();
    if (rec.is_object() && rec.contains("playlists") && rec["playlists"].is_array())
      for (const auto& p : rec["playlists"]) items.push_back(playlist_tool_item(p));
    Json program{{"software", copy("brand")}, {"state", copy("state")}, {"code", copy("code")}, {"playlists", items}};
    // The playlists the program's library holds and that could not be read.
    if (rec.is_object() && rec.contains("unreadable_playlists") && rec["unreadable_playlists"].is_array()) {
      // Present only if the record has such a list, so its absence means that nothing was
      // reported, not that the list is empty.
      Json unreadable = Json::array();
      for (const auto& p : rec["unreadable_playlists"]) {
        auto member = [&](const char* k) { return p.is_object() && p.contains(k) ? p[k] : Json(nullptr); };
        unreadable.push_back({{"playlist_id", member("id")}, {"name", member("name")}, {"folder", member("folder")}});
      }
      program["unreadable_playlists"] = unreadable;
    }
    // A listing cut at its bound: how many playlists it left out, and which it kept.
    if (rec.is_object() && rec.contains("playlists_left_out") && rec["playlists_left_out"].is_number_unsigned() &&
        rec["playlists_left_out"].get<std::uint64_t>() > 0) {
      // Chooses singular or plural by the count. The closing words depend on the program, because
      // the note says which part of the listing was kept.
      const std::uint64_t n = rec["playlists_left_out"].get<std::uint64_t>();
      program["playlists_left_out"] = n;
      program["left_out_note"] =
          (n == 1 ? std::string("Hay 1 playlist más en esta biblioteca que no se muestra")
                  : "Hay " + std::to_string(n) + " playlists más en esta biblioteca que no se muestran") +
          (copy("brand") == "virtualdj" ? ": se muestran las 2.000 primeras." : ": se muestran las 2.000 más recientes.");
    }
    programs.push_back(program);
  }
  return Json{{"programs", programs}, {"genre_note", kGenreNote}};
}

// Suggests a set type from the statistics. From 20 tracks on it is "full" whatever the energy;
// below that the mean decides: 7.0 or more gives "peak", 4.0 or less "warmup", the rest "full". So
// 12 tracks with a mean of 7.2 give "peak", and 25 with the same mean "full". Without a mean it is
// "full" too.
std::string recommended_mode(const Json& s) {
  if (s.contains("total_tracks") && s["total_tracks"].is_number_integer() && s["total_tracks"].get<std::int64_t>() >= 20)
    return "full";
  if (!s.contains("energy_mean") || !s["energy_mean"].is_number()) return "full";
  const double e = s["energy_mean"].get<double>();
  return e >= 7.0 ? "peak" : e <= 4.0 ? "warmup" : "full";
}

// Builds the reply from a finished run and changes nothing in it, so a kept run gives its reply in
// the same way as a new one.
Json analysis_reply(app_handle::AppHandle& app, const AnalysisRun& run) {
  Json usable = Json::array();
  for (const auto& t : run.tracks)
    if (tool_args::is_usable_track(t)) usable.push_back(t);
  std::optional<Json> stats;
  // The whole list is tried first; if the catalog analysis throws or its answer lacks the two
  // checked members, it is tried again with the usable tracks only. If both fail, stats stays
  // empty and the reply goes out with a null catalog.
  for (const Json* candidate : std::initializer_list<const Json*>{&run.tracks, &usable}) {
    try {
      const std::string text =
          tool_collaborators::current().analyze_catalog(app, tool_error::compact(Json{{"tracks", *candidate}}));
      Json s = json_input::parse_with_bytes(text);
      if (s.is_object() && s.contains("total_tracks") && s["total_tracks"].is_number() &&
          s.contains("camelot_distribution") && s["camelot_distribution"].is_object()) {
        stats = std::move(s);
        break;
      }
    } catch (...) {
    }
  }
  Json catalog = nullptr;
  // Stays null without statistics, and then no set type below is marked as recommended.
  Json mode = nullptr;
  if (stats) {
    catalog = Json::object();
    for (const char* k : {"total_tracks", "bpm_range", "bpm_mean", "energy_mean", "energy_histogram",
                          "camelot_distribution", "density"})
      catalog[k] = stats->contains(k) ? (*stats)[k] : Json(nullptr);
    for (const char* k : {"outliers", "acapellas"}) {
      const Json* list = stats->contains(k) ? &(*stats)[k] : nullptr;
      // An absent list counts as 0, so the count members exist whenever the catalog does.
      catalog[std::string(k == std::string("outliers") ? "outlier_count" : "acapella_count")] =
          list && list->is_array() ? list->size() : 0;
      catalog[k] = tool_args::collect_titles(list);
    }
    mode = recommended_mode(*stats);
  }
  static const char* kTypes[][4] = {{"warmup", "Warmup (Entrada)", "3 - 7", "Ideal para abrir la noche"},
                                    {"peak", "Peak (Pico)", "7.5 - 9.5", "Máxima energía en el clímax"},
                                    {"closing", "Closing (Cierre)", "7.5 - 3", "Cierre gradual y elegante"},
                                    {"full", "Full (Completo)", "4 - 9.5 - 5", "Progresión natural y balanceada"},
                                    {"libre", "Libre (Free)", "Libre", "Total libertad creativa, tú decides"}};
  Json types = Json::array();
  for (const auto& t : kTypes)
    types.push_back({{"mode", t[0]}, {"label", t[1]}, {"energy", t[2]}, {"description", t[3]}, {"recommended", mode == t[0]}});
  // Tracks without a measured value are in neither count, so "danceable" covers measured tracks
  // above 2 only. With 10 tracks, 8 measured and 3 of those at 2 or less, it is 5.
  std::uint64_t measured = 0, almost_none = 0;
  for (const auto& t : run.tracks)
    if (t.is_object() && t.contains("danceability") && t["danceability"].is_number()) {
      ++measured;
      if (t["danceability"].get<double>() <= 2.0) ++almost_none;
    }
  const std::uint64_t n = run.tracks.size();
  Json reply;
  reply["summary"] = {{"catalog", catalog},
                      {"usable_tracks", usable.size()},
                      {"set_types", types},
                      {"recommended_mode", mode},
                      {"danceability",
                       {{"measured", measured},
                        {"almost_none", almost_none},
                        {"danceable", measured - almost_none},
                        {"order_by_danceability", n > 0 && 2 * measured > n - 1},
                        {"note", "Bailabilidad medida del audio (1-10). `danceable` son las canciones por encima de 2; "
                                 "con 2 o menos la app la considera casi nula."}}}};
  reply["analysis_sources"] = run.analysis_sources;
  reply["track_count"] = n;
  reply["failed_count"] = run.failed_count;
  reply["unusable_tracks"] = run.unusable;
  if (run.cache_notice) reply["cache_notice"] = *run.cache_notice;
  Json views = Json::array();
  for (const auto& t : run.tracks) views.push_back(track_tool_view(t));
  reply["tracks"] = views;
  reply["genre_note"] = kGenreNote;
  if (run.playlist) reply["playlist"] = *run.playlist;
  return reply;
}

// The body of the analysis tools: "analyze_folder" takes a folder, any other name is treated as a
// playlist call. Arguments and sources are parsed before the job begins, so a malformed call does
// not replace the job on screen.
Json analysis_tool(app_handle::AppHandle& app, const std::string& tool, const Json& a, const std::string& who) {
  AnalysisInput input;
  if (tool == "analyze_folder") {
    // A folder only: the other sources of `build_set` are no arguments here.
    const auto path = tool_args::read_path_argument(a);
    if (!path) fail("invalid_arguments", "Falta `path`.");
    input = tool_args::parse_analysis_input(
        Json{{"path", *path}, {"recursive", a.is_object() && a.contains("recursive") ? a["recursive"] : Json(nullptr)}});
  } else {
    // The arguments are the playlist: the messages name its own `software`
    // and `playlist_id`.
    input = tool_args::parse_playlist_arguments(tool_args::ToolArguments(a));
  }
  const AnalysisSources sources = tool_args::parse_analysis_sources(a, input);
  const auto job = ai_jobs::begin_ai_job(app, who, "analysis", ai_jobs::ai_job_input_label(input, std::nullopt));
  // Stored before the run, so that a job that fails can be repeated as well.
  if (const auto retry = ai_jobs::analysis_retry_request(input, sources)) ai_jobs::set_ai_job_retry(*job, *retry);
  AnalysisRun run;
  try {
    run = run_tool_analysis(app, *job, input, sources);
  } catch (const tool_error::ToolFailure& e) {
    // Gives the job the same error as the client. Another kind of exception skips this handler,
    // and the job is then ended by its handle's destructor.
    ai_jobs::fail_ai_job(*job, e.error());
    throw;
  }
  // Built while the job is still working: if this throws, the job ends as failed and is not
  // reported as done.
  Json reply = analysis_reply(app, run);
  ai_jobs::Outcome out;
  out.tracks = run.tracks.size();
  if (run.playlist && (*run.playlist)["name"].is_string()) out.label = (*run.playlist)["name"].get<std::string>();
  // The job keeps the full tracks, not the reduced views sent to the client.
  out.result = Json{{"tracks", run.tracks}};
  ai_jobs::finish_ai_job(*job, out);
  return reply;
}

// Also sets the shift back, so that a test starts on the real clock with no entries.
void reset_cache_for_tests() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
  c.shift = Clock::duration::zero();
}

// Moves only the cache's clock. Repeated calls add up: twice 60 seconds ages the entries by 120.
void shift_cache_clock_for_tests(std::chrono::seconds by) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.shift += by;
}

}  // namespace analysis_tools
