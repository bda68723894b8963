/*
 * Serves the Model Context Protocol over standard input and output, one JSON-RPC message per line,
 * and passes tool calls on to the running Zelto Key window. serve_mcp_lines() parses a line,
 * handle_message() answers the protocol's own requests from fixed data, and tools/call goes
 * through relayed() to relay_tool_call(). That function tries the window's bridge, asks the window
 * about it when the bridge cannot be reached, and starts the application when no window answers.
 * McpHostState is shared by the whole session: initialize stores the client's name in it, and
 * later tool calls send that name along. Calls are handled one at a time, in the order of the
 * lines read.
 */
#include "ai/mcp_server.hpp"

#include <cerrno>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>
#include <csignal>
#include <fcntl.h>

#include "ai/client_name.hpp"
#include "context/app_config.hpp"
#include "core/json_input.hpp"
#include "shell/app_paths.hpp"
#include "shell/bridge_status.hpp"
#include "shell/launch_refusal.hpp"
#include "shell/single_instance.hpp"
#include "support/unitext.hpp"

// Handed to posix_spawn(), so the started application sees the same HOME, display and other
// variables that this process used to form its folders.
extern char** environ;

namespace mcp_server {

using Json = nlohmann::json;

namespace {

// The application's 64 by 64 pixel icon.
constexpr std::string_view kIconPng64 =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAA6ElEQVR42u3byw2DMBAAUdeAOCJqpyYaggY4YNj/jiXumZdECWY9BotltvbzuN5c7YJLgUhFp8PQDg8LYR0eCsI73g0hSrgLRNR4E4To8aoIWeJVELLFiyJkjRdDaA2QPf4XQpX4zwitAarFTyO0BrB4Icu6PV4hEKyjrTFcAGbjNRHSxLsgRIvXQjABkIrXQFAHkI6XRkj37pt8CgAIHq/+NQAAAAAAAICfwcYA7f8KczPE7TAbImyJsSnKtjgPRgDg4SgADEgwIgMAY3IMSjIqy7A04/IcmODIDIemODbHwUmOzrKKrxtCIfyszbUgmAAAAABJRU5ErkJggg==";

// Appended by with_genre() to the tools that return tracks or playlists. server_instructions()
// carries its own copy of this text, so a change of wording has to be made in both places.
constexpr std::string_view kGenreNote =
    "Genre is NOT detected from the audio: it can only be inferred from folder or playlist names (each track "
    "carries its `folder`).";

// The braces decide the JSON type: nlohmann::json turns a brace list into an object when every
// element is a two-item list that starts with a string, and into an array otherwise. So {{"type",
// "string"}} is an object here, while {"mixedInKey", "audio"} further down is an array of two
// strings.
Json str(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

// Tokens that name a DJ program as the owner of a playlist. They are not the tokens of
// analysis_source_tokens(): VirtualDJ is "virtualdj" here and "virtualDj" there, so the two lists
// cannot stand in for each other.
Json software_enum() { return Json::array({"rekordbox", "virtualdj", "serato", "djay"}); }

// `what` is set into the description: "BPM" gives "Where the BPM of a folder comes from...". The
// enum comes from analysis_source_tokens(), so bpm_source and key_source always offer the same
// choices.
Json source_schema(std::string_view what) {
  return Json{{"type", "string"},
              {"enum", analysis_source_tokens()},
              {"description", "Where the " + std::string(what) +
                                  " of a folder comes from: a DJ program's library (rekordbox, serato, virtualDj, "
                                  "djay), the files' Mixed In Key tags (mixedInKey) or Zelto's own audio analysis "
                                  "(audio, the default). Ask the DJ before analysing a folder."}};
}

// Holds one definition of each argument that several tools take, keyed by argument name, so the
// same argument reads the same in every tool. The tools copy what they need from it, through
// pick() or by key.
Json shared_arguments() {
  Json a;
  a["path"] = str("Absolute path of a music folder.");
  a["recursive"] = Json{{"type", "boolean"}, {"description", "Include subfolders (default true)."}};
  a["tracks"] = Json{{"type", "array"},
                     {"items", {{"type", "string"}}},
                     {"description", "Absolute paths of audio files, instead of a folder."}};
  a["playlist"] = Json{{"type", "object"},
                       {"description", "A playlist of a DJ program, from list_dj_playlists."},
                       {"properties",
                        {{"software", {{"type", "string"}, {"enum", software_enum()}}},
                         {"playlist_id", {{"type", "string"}}}}},
                       {"required", {"software", "playlist_id"}}};
  a["bpm_source"] = source_schema("BPM");
  a["key_source"] = source_schema("key");
  // Not built with source_schema(), because energy has only two sources here: the Mixed In Key
  // tags and Zelto's own analysis. The DJ programs are not offered for it.
  a["energy_source"] = Json{
      {"type", "string"},
      {"enum", {"mixedInKey", "audio"}},
      {"description",
       "Where energy comes from: the files' Mixed In Key tags (mixedInKey) or Zelto's own audio analysis (audio). "
       "Ask the DJ. When omitted: audio for a folder, mixedInKey (the app's default) for a playlist of a DJ "
       "program."}};
  a["missing_data"] = Json{
      {"type", "string"},
      {"enum", {"use_zelto", "discard"}},
      {"description",
       "The DJ's answer when a tool returned the error code `source_consent_required` (its `then` says which "
       "answers apply): use_zelto lets Zelto listen to the files (or the whole folder, when the program could not "
       "be read) that lack the chosen source's data; discard leaves the tracks without that data out. Never set "
       "it before the DJ answered."}};
  return a;
}

// Copies the named entries into a new object. at() throws when a key is absent from `from`, so a
// name misspelt here, or removed from shared_arguments(), fails while the catalogue is built
// instead of leaving a null schema in it.
Json pick(const Json& from, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = from.at(k);
  return out;
}

std::string with_genre(std::string text) { return text + " " + std::string(kGenreNote); }

Json build_catalogue() {
  const Json a = shared_arguments();
  Json tools = Json::array();
  // A tool without arguments still needs an object under `properties`. Json::object() gives {},
  // whereas an empty pair of braces would become null.
  tools.push_back({{"name", "zelto_status"},
                   {"description",
                    "Check the connection with Zelto Key and report the app's version. It opens the app when it is "
                    "closed. Call it when the DJ asks whether you are connected, and answer with the `say` line "
                    "only."},
                   {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}});
  tools.push_back(
      {{"name", "analyze_folder"},
       {"description",
        with_genre("Analyze a music folder in Zelto Key without building anything. Returns `summary` (what to offer "
                   "the DJ BEFORE building: track count, BPM range, average energy, danceable tracks, the five set "
                   "types with the app's texts and the recommended one), `analysis_sources`, and each track with its "
                   "key (Camelot), BPM, energy (1-10), danceability and harmonically compatible keys. Ask the DJ "
                   "where BPM, key and energy come from first and pass bpm_source, key_source, energy_source; without "
                   "them Zelto listens to the audio, which is slow on big folders. A file the analysis could not "
                   "take (one it could not decode, say) is named in `unusable_tracks`, with why; when the app could "
                   "not keep the results for next time, `cache_notice` says why: tell the DJ both.")},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          pick(a, {"path", "recursive", "bpm_source", "key_source", "energy_source", "missing_data"})},
         {"required", {"path"}}}}});
  // This schema has no `required` list, since `software` may be left out to list the playlists of
  // every program.
  tools.push_back({{"name", "list_dj_playlists"},
                   {"description",
                    with_genre("List the playlists (Rekordbox, VirtualDJ lists, Serato crates, djay Pro playlists) "
                               "found on this computer, with their folder and track count. A playlist found that cannot be read "
                               "(a damaged VirtualDJ list) is named in its program's `unreadable_playlists`. A program with more "
                               "playlists than are listed (2,000) says how many were left out in `playlists_left_out`, "
                               "and which were kept in `left_out_note`: tell the DJ.")},
                   {"inputSchema",
                    {{"type", "object"},
                     {"properties",
                      {{"software",
                        {{"type", "string"},
                         {"enum", software_enum()},
                         {"description", "One program; all of them when omitted."}}}}}}}});
  // Takes no bpm_source or key_source, because those two come from the playlist's own program. The
  // two shared entries are read with operator[] on a const object, which does not create or check
  // keys, so both must exist in shared_arguments().
  tools.push_back(
      {{"name", "read_dj_playlist"},
       {"description",
        with_genre("Read one playlist of a DJ program without building anything: BPM and key come from that "
                   "program, as in the app; ask the DJ once whether energy comes from Mixed In Key or Zelto and "
                   "pass energy_source. Returns `summary` (what to offer the DJ BEFORE building, as analyze_folder), "
                   "`analysis_sources`, and the tracks in playlist order with key (Camelot), BPM, energy, "
                   "danceability and compatible keys. A song of the playlist that could not be used (gone, or a "
                   "file the analysis could not decode) is named in `unusable_tracks`, with why: tell the DJ.")},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"software", {{"type", "string"}, {"enum", software_enum()}}},
           {"playlist_id", {{"type", "string"}}},
           {"energy_source", a["energy_source"]},
           {"missing_data", a["missing_data"]}}},
         {"required", {"software", "playlist_id"}}}}});
  // Starts as a copy of the shared arguments and then gains the settings that only build_set has.
  // The defaults are told in the descriptions only; nothing here fills in an argument that the
  // client leaves out.
  Json set_props = pick(a, {"path", "recursive", "tracks", "playlist", "bpm_source", "key_source", "energy_source",
                            "missing_data"});
  set_props["mode"] = {{"type", "string"},
                       {"enum", {"warmup", "full", "peak", "closing", "libre"}},
                       {"description", "Set type: warmup, full night, peak time, closing, or libre (no energy arc). "
                                       "Default full."}};
  set_props["bpm_tolerance"] = {{"type", "string"},
                                {"enum", {"strict", "normal", "flexible"}},
                                {"description", "How far BPM may move between two tracks. Default normal, as in the "
                                                "app."}};
  set_props["modulation_type"] = {{"type", "string"},
                                  {"enum", {"soft", "moderate", "drastic"}},
                                  {"description", "How freely the set changes key zone. Default soft, as in the app."}};
  set_props["order_signal"] = {{"type", "string"},
                               {"enum", {"energy", "energy_dance", "dance"}},
                               {"description", "What drives the curve: energy (default), energy plus danceability, "
                                               "or danceability only."}};
  set_props["max_energy_drop"] = {{"type", "number"},
                                  {"description", "Largest energy drop allowed between two tracks (1-10 scale). "
                                                  "Default 3.5, as in the app."}};
  set_props["exclude_outliers"] = {{"type", "boolean"},
                                   {"description", "Leave out tracks whose BPM is far from the rest."}};
  set_props["crowd_psychology"] = {
      {"type", "boolean"},
      {"description", "The app's dance-floor scoring (\"Psicología de pista\"). Default true, as in the app."}};
  set_props["options"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", 3},
      {"description",
       "Number of alternative sets (default 1). Each option is a separate build that varies the curve signal (or "
       "the modulation when order_signal is given). Offer the set types from the analysis `summary` instead of "
       "building to compare."}};
  // The schema has no `required` list, because the tracks may come from `path`, `tracks` or
  // `playlist`. That exactly one must be given is said only in the description.
  tools.push_back(
      {{"name", "build_set"},
       {"description",
        with_genre("Build a harmonic DJ set from a folder, a list of files or a DJ playlist (give exactly one), with "
                   "the app's own default settings. Returns for each set: set_id, tracks in order, estimated "
                   "duration, BPM range, average energy, % perfect transitions, tracks left out with the reason, one "
                   "sentence per key change, and `interchangeable_groups` (tracks with the same or neighbouring "
                   "keys, nearly the same BPM and similar energy, which the DJ can reorder among themselves); "
                   "`order_note` says what the order means. Tracks asked for that could not be used (a file that is "
                   "not there, a name two files share, a file the analysis could not decode) are named in "
                   "`unusable_tracks`, with why: tell the DJ. Show a "
                   "short summary, then a table # | Artist — Title | BPM | Camelot | Energy, the key changes, the "
                   "groups, and ask where to export.")},
       {"inputSchema", {{"type", "object"}, {"properties", set_props}}}});
  // `destination` is not in `required`, since serato and djay do not use it. Its description tells
  // the client for which formats it must be given.
  tools.push_back(
      {{"name", "export_set"},
       {"description",
        "Export a set made by build_set to a DJ program or a playlist file. rekordbox and m3u write a playlist file "
        "in `destination`; virtualdj writes a list into VirtualDJ's own lists folder; serato and djay write into the "
        "program's own library."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"set_id", {{"type", "string"}}},
           {"format", {{"type", "string"}, {"enum", {"rekordbox", "virtualdj", "serato", "djay", "m3u"}}}},
           {"destination", str("Required for rekordbox, virtualdj and m3u: the absolute path of an existing folder "
                               "in the DJ's home folder (or the home folder itself), or in a folder the DJ chose in "
                               "the Zelto Key window (a music folder scanned or analysed there, or a folder exported "
                               "to); the DJ's own links are followed. A path with \"..\", one through another "
                               "user's link, and system folders are refused. Not used by serato and djay.")},
           {"name", str("Playlist name (default \"Zelto Key set\").")}}},
         {"required", {"set_id", "format"}}}}});
  return tools;
}

// The version is only shown to the client, so a configuration that cannot be read must not make
// initialize fail: a fixed text is returned in its place.
std::string app_version() {
  try {
    return app_config::embedded().version;
  } catch (const std::exception&) {
    return "2.6.0";
  }
}

bool blank(std::string_view utf8) { return tool_error::trim(utf8).empty(); }

// A tool that failed is still a successful JSON-RPC reply: its text goes in `content`, marked with
// isError, so that the assistant can read it and act on it. JSON-RPC errors are kept for messages
// that cannot be handled at all. `isError` is left out on success.
Json result_text(const std::string& text, bool is_error) {
  Json r{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

Json error_result(const tool_error::ToolError& e) { return result_text(tool_error_text(e), true); }

// Starts command[0] and does not wait for it. posix_spawn() does not search PATH, so command[0]
// must be a path to the program. True means that the process was started, not that the application
// is ready; relay_tool_call() polls for that.
bool spawn_detached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The standard streams must not be inherited: standard output carries the protocol, so anything
  // the application printed would land between the replies, and its copy of the pipes would keep
  // them open after this process ended.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A session of its own, detached from the AI client's process group and
  // terminal, with default signal handling.
  sigset_t defaults;
  // A signal that is ignored stays ignored across exec, and run_mcp_stdio_server() ignores
  // SIGCHLD. Without this reset the application would start with SIGCHLD ignored and could not
  // collect the exit status of its own children.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // The pointers refer to the strings in `command`, which outlive the spawn call. The const_cast
  // only suits the C signature; the strings are not changed. The list must end with a null
  // pointer.
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

}  // namespace

// Built once, on the first call. tools/list sends it and tools/call checks names against it, so a
// tool is callable exactly when it is listed.
const Json& tool_catalogue() {
  static const Json catalogue = build_catalogue();
  return catalogue;
}

// Values of bpm_source and key_source in the tool schemas. "audio" stands for Zelto's own analysis
// and "mixedInKey" for the tags in the files; the others name DJ programs.
Json analysis_source_tokens() { return Json::array({"rekordbox", "serato", "virtualDj", "djay", "mixedInKey", "audio"}); }

// Sent once, in the reply to initialize. The text names tools, arguments and result fields
// literally (zelto_status, missing_data, key_changes), so renaming one of them means changing it
// here too, or the assistant will look for something that is not there.
const std::string& server_instructions() {
  static const std::string text =
      "You are the DJ's assistant for Zelto Key, a desktop app that analyses music and builds harmonic DJ sets by "
      "key (Camelot), BPM, energy and danceability. Zelto Key does the analysis and builds the set; you present and "
      "explain its results.\n"
      "\n"
      "TONE: answer in the DJ's language (Spanish when the DJ writes Spanish), short, confident, in DJ terms. The "
      "DJ should feel they hold a unique, professional tool. No hard selling and no praise of your own: let the "
      "results speak. Never invent data, features or claims: say only what the tools return.\n"
      "\n"
      "FLOW\n"
      "1. Connection. When the DJ asks whether you are connected to Zelto Key, or at the start of the work, call "
      "zelto_status and answer with its `say` line and nothing else: no list of what you can do. The line already "
      "ends with the next question for the DJ. zelto_status opens the app when it is closed.\n"
      "2. Source. The DJ works from a music folder or from a playlist of their DJ program (list_dj_playlists).\n"
      "   - Folder: BEFORE analysing, ask where its BPM and key come from: Rekordbox, Serato, VirtualDJ, djay Pro, "
      "Mixed In Key or Zelto (Zelto listens to the audio); and where its energy comes from: Mixed In Key or Zelto. "
      "Pass the answers as bpm_source, key_source and energy_source. When the folder is already analysed with a "
      "program, Zelto Key reads that program directly, which is far faster than listening to every file.\n"
      "   - Playlist of a DJ program: do not ask about BPM or key, Zelto Key reads them from that program as the app "
      "does. Only ask once where its energy comes from, Mixed In Key or Zelto, and pass it as energy_source; without "
      "it Zelto Key uses the app's default, Mixed In Key, and the result says so.\n"
      "   - A tool error starts with its code. With the code `source_consent_required` nothing was analysed: say "
      "`ask_dj` to the DJ as it is, then do what `then` says (repeat the same call with missing_data set to the DJ's "
      "answer).\n"
      "   - Danceability is always measured from the audio by Zelto Key.\n"
      "3. Options before building. Call analyze_folder or read_dj_playlist and present its `summary`: how many "
      "tracks, BPM range, average energy, how many are danceable, and the five set types (warmup, peak, closing, "
      "full, libre) with their label, energy arc and text exactly as given, marking recommended_mode as the "
      "recommended one. Then ask which set the DJ wants. Do not build sets just to compare them.\n"
      "4. Build. Call build_set with the chosen `mode`. Leave the other settings out unless the DJ asks for them: "
      "the defaults are the app's own.\n"
      "5. Result, in this order:\n"
      "   a. A short summary: tracks, estimated duration, BPM range, % of perfect transitions, and the tracks left "
      "out with their reason.\n"
      "   b. The set as a table, in set order, with the columns # | Artist — Title | BPM | Camelot | Energy.\n"
      "   c. The key changes: the `key_changes` sentences.\n"
      "   d. What the order means: `interchangeable_groups` lists tracks with the same or neighbouring keys, nearly "
      "the same BPM and similar energy, which the DJ can reorder among themselves; say so with `order_note` (Zelto "
      "Key's order follows danceability and energy).\n"
      "   e. A closing question: where to export the set (Rekordbox, Serato, VirtualDJ, djay Pro or an M3U "
      "playlist), then export_set.\n"
      "\n"
      "NOTES: Genre is NOT detected from the audio: it can only be inferred from folder or playlist names (each "
      "track carries its `folder`). Durations are estimated at 4 minutes per track.";
  return text;
}

// `id` repeats the id of the request, so that the client can match the reply. It is null when no
// id could be read, as for a line that does not parse.
Json jsonrpc_error_reply(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json jsonrpc_result_reply(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

namespace {

// Reads every field defensively: a missing or wrongly typed clientInfo or protocolVersion does not
// fail the handshake, and falls back to an empty name or to the default version.
Json initialize_result(const Json& params, McpHostState& state) {
  std::string name;
  if (params.is_object()) {
    auto ci = params.find("clientInfo");
    if (ci != params.end() && ci->is_object()) {
      auto n = ci->find("name");
      if (n != ci->end() && n->is_string()) name = n->get<std::string>();
    }
  }
  // Kept in the shared state because tools/call messages do not repeat the client's name;
  // relay_tool_call() sends it with each call to the bridge.
  state.client_name = client_name::client_display_name(name);
  std::string version(kDefaultProtocolVersion);
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    const std::string asked = params["protocolVersion"].get<std::string>();
    // The client's version is accepted only when it is in kProtocolVersions. For any other, the
    // reply names kDefaultProtocolVersion, and the client decides whether it can go on with that.
    for (const char* v : kProtocolVersions)
      if (asked == v) version = asked;
  }
  // listChanged is false because the catalogue is built once and stays the same for the life of
  // the process.
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo",
               {{"name", "zelto-key"},
                {"title", "Zelto Key"},
                {"version", app_version()},
                {"icons",
                 Json::array({Json{{"src", "data:image/png;base64," + std::string(kIconPng64)},
                                   {"mimeType", "image/png"},
                                   {"sizes", Json::array({"64x64"})}}})},
                {"websiteUrl", kWebsiteUrl}}},
              {"instructions", server_instructions()}};
}

// The end of the input means "answer every line read, then end": the loop
// meets it itself, after the call in flight is answered and written. An
// output that is gone can take no answer, so the process ends at once, also
// in the middle of a call (an analysis may take many minutes): this thread
// waits for the output's error or hang-up (a pipe whose reader has gone, a
// socket closed both ways) and ends the process. The window's job goes on.
void end_when_output_gone() {
  // Detached, because the thread may block in poll() for the whole session and nobody joins it. It
  // uses nothing but descriptor 1, so it holds no reference to the session's state.
  std::thread([] {
    for (;;) {
      // No events asked for: data or a half-closed input wakes nothing.
      pollfd out{1, 0, 0};
      // Waits without a time limit. POLLHUP, POLLERR and POLLNVAL are reported even though no
      // events were asked for. A signal that interrupts the wait restarts it; any other failure
      // ends only this watcher, and serve_mcp_lines() still stops at the first write that fails.
      if (::poll(&out, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // _exit() skips static destructors and stream flushing. The main thread may be in the middle
      // of a call and still using those objects, and buffered output has no reader left.
      if ((out.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ::_exit(0);
    }
  }).detach();
}

// A relay set in the state takes the place of the real one, so the protocol can be served without
// a window or a bridge.
Json relayed(McpHostState& state, const std::string& name, const Json& arguments) {
  return state.relay ? state.relay(state, name, arguments) : relay_tool_call(state, name, arguments);
}

// The reply to one parsed message, or nothing for a notification.
std::optional<Json> handle_message(const Json& msg, McpHostState& state) {
  // A JSON-RPC batch is an array, so it is refused here as a whole with a single error, like a
  // bare string, a number or an empty object.
  if (!msg.is_object() || msg.empty()) return jsonrpc_error_reply(nullptr, -32600, "Invalid Request");
  const Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  if (!msg.contains("method") || !msg["method"].is_string()) return jsonrpc_error_reply(id, -32600, "Invalid Request");
  // Checked after the method, so {"id":null} without a method still gets an error, while
  // {"method":"notifications/initialized"} gets no reply. Without an id nothing is carried out
  // either: a tools/call sent as a notification does not reach the relay.
  if (id.is_null()) return std::nullopt;
  const std::string method = msg["method"].get<std::string>();
  const Json params = msg.contains("params") ? msg["params"] : Json::object();
  if (method == "ping") return jsonrpc_result_reply(id, Json::object());
  if (method == "initialize") return jsonrpc_result_reply(id, initialize_result(params, state));
  if (method == "tools/list") return jsonrpc_result_reply(id, Json{{"tools", tool_catalogue()}});
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return jsonrpc_error_reply(id, -32602, "Missing tool name");
    const std::string name = params["name"].get<std::string>();
    bool known = false;
    // Names are checked before the relay, so a misspelt tool gets a protocol error at once and
    // does not start the application.
    for (const auto& entry : tool_catalogue())
      if (entry.contains("name") && entry["name"].is_string() && entry["name"].get<std::string>() == name) known = true;
    if (!known) return jsonrpc_error_reply(id, -32602, "Unknown tool: " + name);
    // Missing arguments, or arguments that are not an object, become {}, so the relay always
    // receives an object.
    const Json arguments = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"]
                                                                                          : Json::object();
    return jsonrpc_result_reply(id, relayed(state, name, arguments));
  }
  return jsonrpc_error_reply(id, -32601, "Method not found");
}

}  // namespace

// Returns at the end of the input or when the output fails. A last line without a line break is
// still read and answered.
void serve_mcp_lines(std::istream& in, std::ostream& out, McpHostState& state) {
  std::string line;
  while (std::getline(in, line)) {
    // getline() removes only the '\n'; a client that ends its lines with "\r\n" leaves the '\r'
    // behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<Json> reply;
    if (!tool_error::valid_utf8(line)) {
      // Not text, so not JSON: answered like any other unreadable line, and
      // the session goes on.
      reply = jsonrpc_error_reply(nullptr, -32700, "Parse error");
    } else if (blank(line)) {
      continue;
    } else {
      // A line nested deeper than the one limit of outside JSON is not read:
      // the reader refuses it as a parse error, like text that does not parse.
      try {
        // The parse and the handling share this try, but the catch is only for parse errors.
        reply = handle_message(json_input::parse(line), state);
      } catch (const Json::parse_error&) {
        reply = jsonrpc_error_reply(nullptr, -32700, "Parse error");
      }
    }
    if (!reply) continue;
    // The line break is what separates messages, so a reply has to be written on a single line;
    // hence the compact form and not the indented one used inside tool results.
    out << tool_error::client_compact(*reply) << '\n';
    // The client waits for this reply before it goes on, so the text must not stay in the stream's
    // buffer until the next getline().
    out.flush();
    if (!out) return;
  }
}

// Chooses how to start the application from the path of its program. "/Applications/Zelto
// Key.app/Contents/MacOS/zelto-key" gives `open -g "/Applications/Zelto Key.app" --args
// --minimized`, which starts the bundle in the background. "/opt/zelto/zelto-key" is not in a
// bundle and gives that same path with --minimized.
std::vector<std::string> start_command_for(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  const std::string name = bundle.filename().string();
  // The size must be above 4, so a folder called just ".app" does not count as a bundle.
  const bool bundle_name = name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
  // parent_path() of a root folder is that same folder, so the inequalities make sure that the
  // three levels are really different folders.
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle_name && macos != exe &&
      contents != macos && bundle != contents)
    return {"/usr/bin/open", "-g", bundle.string(), "--args", "--minimized"};
  return {exe.string(), "--minimized"};
}

// Gives a ToolError the form the client reads. A message that is a JSON object gets the code as
// its `code` field, replacing one already there: code "source_consent_required" with
// {"ask_dj":"..."} becomes one object with both fields. Any other message, including JSON that is
// not an object, becomes "code: message".
std::string tool_error_text(const tool_error::ToolError& e) {
  try {
    Json j = json_input::parse_with_bytes(e.message);
    if (j.is_object()) {
      j["code"] = e.code;
      return tool_error::indented(j);
    }
  } catch (const std::exception&) {
  }
  return e.code + ": " + e.message;
}

namespace {

// What the running window says of its bridge; Unknown when none answered.
bridge_status::Status ask_window(const McpHostState& state) {
  // Without a runtime folder there is nowhere to ask. The default status returned here is the same
  // as when no window answers, so relay_tool_call() goes on to start the application.
  if (state.runtime_folders.empty()) return {};
  const auto answer = single_instance::ask(state.runtime_folders, bridge_status::kQuery, kAskWindowLimit,
                                           bridge_status::kMaxAnswerBytes);
  return answer ? bridge_status::parse_answer(*answer) : bridge_status::Status{};
}

// Carries over only the port and the token that the window told; the other fields of the
// BridgeFile keep their defaults.
bridge_file::BridgeFile bridge_at(const bridge_status::Status& told) {
  bridge_file::BridgeFile at;
  at.port = told.port;
  at.token = told.token;
  return at;
}

}  // namespace

// Makes one tool call and always returns a tool result, with isError when it could not be done. It
// goes from cheap to slow: the bridge that the file names, the one that the open window names, and
// last a started application that is polled until app_start_wait has passed.
Json relay_tool_call(McpHostState& state, const std::string& tool, const Json& arguments) {
  const auto app_unavailable = [] { return error_result(tool_error::make("app_unavailable", kAppUnavailableMessage)); };
  const auto unreachable = [](std::string_view why) {
    return error_result(tool_error::make(kAppUnreachableCode, why));
  };
  // Answered and Failed both mean that the bridge replied, so Failed keeps the tool's own error.
  // Only a bridge that could not be reached becomes app_unavailable.
  auto as_result = [&](const bridge::CallResult& r) {
    if (r.kind == bridge::CallResult::Answered) return result_text(tool_error::indented(r.value), false);
    if (r.kind == bridge::CallResult::Failed) return error_result(r.error);
    return app_unavailable();
  };
  // Without an address the bridge is looked up through app_data_folder; with one, the port and
  // token told by the window are used.
  const auto call_at = [&](const std::optional<bridge_file::BridgeFile>& at) {
    return at ? bridge::call_bridge_tool(*at, tool, arguments, state.client_name, state.limits)
              : bridge::call_bridge_tool(state.app_data_folder, tool, arguments, state.client_name, state.limits);
  };
  // Started as the superuser with the DJ's home, neither the window's
  // files nor a window of its own are of any use: said at once, as the
  // window says it.
  if (const auto dj = dj_words::superuser_in_home_of())
    return error_result(tool_error::make(
        "app_folder_refused", launch_refusal::as_superuser(*dj, "Cierra tu asistente y vuelve a abrirlo")));
  const auto first = call_at(std::nullopt);
  // A Failed result also ends here: the tool has answered, so repeating the call elsewhere would
  // not help.
  if (first.kind != bridge::CallResult::Unavailable) return as_result(first);
  // No bridge through the file: the open window says where it is, or why
  // there is none.
  const auto told = ask_window(state);
  if (told.kind == bridge_status::Status::Ready) {
    const auto r = call_at(bridge_at(told));
    // The window is open and has named its bridge, so starting the application again would not
    // help. If that bridge cannot be reached either, the client is told that it is silent.
    return r.kind == bridge::CallResult::Unavailable ? unreachable(kBridgeSilentMessage) : as_result(r);
  }
  if (told.kind == bridge_status::Status::Failed) return unreachable(told.message);
  // Only when no window answered is the application started. A window that is open but whose
  // bridge is not ready yet skips this and goes straight to the wait, so no second start is made.
  if (told.kind == bridge_status::Status::Unknown) {
    std::vector<std::string> command = state.start_command;
    if (command.empty()) {
      std::error_code ec;
      // The started program is the very one that runs now, whatever name or PATH it was called
      // with. When the link cannot be read there is nothing to start, and the call ends as
      // app_unavailable.
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec || exe.empty()) return app_unavailable();
      command = start_command_for(exe);
    }
    if (!spawn_detached(command)) return app_unavailable();
  }
  // The started application's bridge, or the open window's that is still
  // starting.
  const auto deadline = std::chrono::steady_clock::now() + state.app_start_wait;
  // Stays empty while the bridge file is the way in, and is set only when the address told by the
  // window worked. The final call then uses the same way as the probe that succeeded.
  std::optional<bridge_file::BridgeFile> at;
  for (;;) {
    // Only opens a connection and does not send the tool call, so the rounds of waiting cannot run
    // the tool more than once.
    auto probe = bridge::connect_bridge(state.app_data_folder, state.limits);
    if (probe.kind == bridge::ConnectResult::Unavailable) {
      const auto now_told = ask_window(state);
      // The window has said that its bridge will not come, so the wait ends now, with the window's
      // reason and not after the full time limit.
      if (now_told.kind == bridge_status::Status::Failed) return unreachable(now_told.message);
      if (now_told.kind == bridge_status::Status::Ready) {
        probe = bridge::connect_bridge(bridge_at(now_told), state.limits);
        if (probe.kind != bridge::ConnectResult::Unavailable) at = bridge_at(now_told);
      }
    }
    // The probe's connection has done its work and is closed here; call_at() below is given an
    // address and not this descriptor.
    if (probe.kind == bridge::ConnectResult::Connected) {
      ::close(probe.connection.fd);
      break;
    }
    // A refusal is an answer from the bridge, so waiting longer is pointless. The call below is
    // still made, and its result is what the client sees.
    if (probe.kind == bridge::ConnectResult::Refused) break;
    // Tested after the probe, so the bridge is tried at least once even with a wait of zero. The
    // clock is the steady one, so a change of the system time neither shortens nor lengthens the
    // wait.
    if (std::chrono::steady_clock::now() >= deadline) return app_unavailable();
    std::this_thread::sleep_for(kProbeInterval);
  }
  return as_result(call_at(at));
}

// Runs the whole server and returns the process's exit code: 1 when the data folder cannot be
// determined, 0 at the end of the input.
int run_mcp_stdio_server() {
  McpHostState state;
  // The folder where the running application keeps "mcp-bridge.json": the
  // shell's per-user data folder, formed from the same environment.
  const char* home = std::getenv("HOME");
  // An unset, blank or non-UTF-8 HOME is refused before any path is formed from it. The message
  // goes to standard error, because standard output belongs to the protocol.
  if (!home || !tool_error::valid_utf8(home) || blank(home)) {
    std::cerr << "zelto-key --mcp: no app data directory\n";
    return 1;
  }
  try {
    state.app_data_folder = app_paths::data_dir();
  } catch (const std::exception&) {
    std::cerr << "zelto-key --mcp: no app data directory\n";
    return 1;
  }
  try {
    // Unlike the data folder, this one is optional: on failure runtime_folders stays empty and
    // ask_window() reports an unknown status.
    state.runtime_folders = app_paths::runtime_dirs();
  } catch (const std::exception&) {
    // Without a runtime folder only the bridge file leads to the window.
  }
  // A started application is never waited for; let the system reap it.
  std::signal(SIGCHLD, SIG_IGN);
  // Has to come before the first use of std::cin and std::cout. From here on C stdio and these
  // streams no longer share a buffer, so the replies must be written through std::cout only.
  std::ios::sync_with_stdio(false);
  // Started before the first line is read, so a client that goes away during a long first call is
  // noticed too.
  end_when_output_gone();
  serve_mcp_lines(std::cin, std::cout, state);
  return 0;
}

}  // namespace mcp_server
