/*
 * Runs the engine mostly as a child process and judges it from outside, by its exit code, standard
 * error, the JSON lines on its standard output and the processes it leaves behind. Tests that need
 * input build it in a temporary folder of their own, so file names and counts are known exactly.
 * engine_env_run wraps a run in bash where a test needs another environment, user or working
 * folder. The pure helpers for peaks and thread counts are called directly, without a process.
 * Some tests change user ids, rely on Linux's /proc or wait out short timeouts, so they depend on
 * the system they run on.
 */
#include "cli/track_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cli/cli_test_support.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using track_commands::json;
using audio_fixtures::TempDir;
using audio_fixtures::write_file;
using namespace std::chrono_literals;

// A wrong line count is recorded without stopping the test. With no lines at all the result is a
// null value, so a caller that goes on to index it gets mismatches instead of reading past an
// empty list.
json only_line(const subprocess::Result& r) {
  auto lines = cli_test::json_lines(r.out);
  EXPECT_EQ(lines.size(), 1u) << r.out;
  return lines.empty() ? json() : lines[0];
}

// The prefix is pasted in front of the closing exec, so it can take three forms: assignments that
// apply to that exec, a "cd ... &&" guard, or a complete command ending in ";" that uses "$0" and
// "$@" itself. A prefix of the last form must exec or exit, or the engine would be started a
// second time.
std::string engine_env_run(const std::string& shell_prefix, const std::vector<std::string>& args,
                           subprocess::Result* result = nullptr, std::chrono::milliseconds timeout = 120s) {
  // The words after the script become $0 and then $1 onwards. Arguments therefore reach the engine
  // as they are, and a path with quotes or line breaks is not parsed again by the shell; the
  // prefix itself is parsed.
  std::vector<std::string> argv{"/bin/bash", "-c", shell_prefix + " exec \"$0\" \"$@\"", cli_test::engine_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options o;
  o.timeout = timeout;
  auto r = subprocess::run(argv, o);
  if (result) *result = r;
  return r.out;
}

// ---- scan ----------------------------------------------------------------------------

TEST(Scan, ListsAudioNamesInCodePointOrder) {
  // Of these eleven names eight are listed: cover.jpg and y.opus lack a listed extension, and
  // ".mp3" is a leading dot with no extension after it. The sub-folder and the dangling link below
  // bring the count to 10.
  TempDir dir;
  for (const char* name : {"Track.MP3", "cover.jpg", "b.flac", "a.aiff", "x.aif", "y.opus", ".mp3", "\xc3\xbc.wav",
                           "new\nline.ogg", "quo\"te.m4a", "-dash.wma"}) {
    write_file(dir.file(name), "");
  }
  // A sub-folder and a dangling link with audio names are listed like files
  // (the sub-folder's own files are not); a FIFO and a device are not.
  fs::create_directory(dir.file("set.mp3"));
  write_file(dir.file("set.mp3") / "inner.mp3", "");
  fs::create_symlink(dir.file("gone"), dir.file("gone.ogg"));
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);
  // The link itself is no device, so leaving it out requires judging the type of its target. The
  // dangling link above shows the other side: a target whose type cannot be found does not remove
  // the entry.
  fs::create_symlink("/dev/null", dir.file("device.wav"));

  auto r = cli_test::run_engine({"scan", "--folder", dir.path().string()});
  EXPECT_EQ(r.exit_code, 0);
  json result = only_line(r);
  std::vector<std::string> names, exts;
  for (const auto& f : result["files"]) {
    names.push_back(f["filename"]);
    exts.push_back(f["ext"]);
    EXPECT_EQ(f["path"], dir.path().string() + "/" + f["filename"].get<std::string>());
  }
  // Code-point order, not alphabetical: "-" (0x2D) comes before "T" (0x54), capitals before small
  // letters, and the non-ASCII name comes last. The names keep their case while the extensions
  // below are lower-cased.
  EXPECT_EQ(names, (std::vector<std::string>{"-dash.wma", "Track.MP3", "a.aiff", "b.flac", "gone.ogg",
                                             "new\nline.ogg", "quo\"te.m4a", "set.mp3", "x.aif", "\xc3\xbc.wav"}));
  EXPECT_EQ(exts, (std::vector<std::string>{".wma", ".mp3", ".aiff", ".flac", ".ogg", ".ogg", ".m4a", ".mp3", ".aif",
                                            ".wav"}));
  EXPECT_EQ(result["count"], 10);
  EXPECT_EQ(result["folder"], dir.path().string());
  EXPECT_NE(r.out.find("\\u00fc.wav"), std::string::npos);  // non-ASCII escaped

  // With a trailing slash nothing follows the last separator, so folder_name is empty, and the
  // joined paths still have a single separator.
  auto slash = only_line(cli_test::run_engine({"scan", "--folder", dir.path().string() + "/"}));
  EXPECT_EQ(slash["folder_name"], "");
  EXPECT_EQ(slash["files"][0]["path"], dir.path().string() + "/-dash.wma");

  // A missing folder and a path that is a plain file get the same answer: an error object on
  // standard output and exit code 0. Callers must look at the object, not at the exit code.
  for (const std::string& bad : {dir.file("nope").string(), dir.file("b.flac").string()}) {
    auto missing = cli_test::run_engine({"scan", "--folder", bad});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(only_line(missing), json({{"error", "Carpeta no encontrada: " + bad}}));
  }
}

TEST(Scan, TenThousandEmptyFilesAndNamesThatAreNotUtf8) {
  TempDir dir;
  for (int i = 0; i < 10000; ++i) write_file(dir.file("e" + std::to_string(i) + ".mp3"), "");
  write_file(dir.file("bad\xff.mp3"), "");
  auto r = cli_test::run_engine({"scan", "--folder", dir.path().string()});
  EXPECT_EQ(r.exit_code, 0);
  // The line break in the output is the record's end, so a long listing must still be one line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // 10000 numbered files plus the one with the odd name. The text is searched rather than parsed,
  // because the lone surrogate checked next is refused by the JSON parser.
  EXPECT_NE(r.out.find("\"count\":10001"), std::string::npos);
  // Byte 0xFF is written as U+DC00 + 0xFF = U+DCFF, which lets a reader turn the escape back into
  // the original byte.
  EXPECT_NE(r.out.find("bad\\udcff.mp3"), std::string::npos);  // the byte survives as an escape
}

TEST(Scan, UnreadableFolderFailsWithAReason) {
  TempDir dir;
  fs::path locked = dir.file("locked");
  fs::create_directory(locked);
  // The parent must be open to the other user, or the permission error could come from reaching
  // the folder instead of from listing it.
  fs::permissions(dir.path(), fs::perms::all);
  ::chmod(locked.c_str(), 0);
  subprocess::Result r;
  // Mode 0 does not hold back root, so the engine runs under an unprivileged id. Switching to that
  // id itself needs a privileged test run. Since setpriv replaces the shell, the exec that
  // engine_env_run appends is not reached.
  engine_env_run("exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\"; ",
                 {"scan", "--folder", locked.string()}, &r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// ---- waveform ------------------------------------------------------------------------

TEST(Waveform, PeaksOfWindows) {
  using track_commands::waveform_peaks;
  // 10 samples, 4 points: windows of 3, the last with two zeros of padding.
  std::vector<float> ten{0.1f, -0.5f, 0.2f, 0.3f, 0.0f, -0.25f, 1.0f, 0.5f, 0.0f, -0.75f};
  // ceil(10 / 4) = 3 samples a window: the maxima are 0.5, 0.3, 1.0 and, from the single sample
  // -0.75, 0.75. The loudest is 1.0, so the division leaves them unchanged.
  EXPECT_EQ(waveform_peaks(ten, 4), (std::vector<double>{0.5, 0.3, 1.0, 0.75}));
  // More points than samples gives windows of ceil(100 / 1024) = 1 sample. Points 0 to 99 are 0.5
  // / 0.5 = 1.0 and the remaining 924 are padding.
  auto wide = waveform_peaks(std::vector<float>(100, 0.5f), 1024);
  EXPECT_EQ(wide.size(), 1024u);
  EXPECT_EQ(wide[99], 1.0);
  EXPECT_EQ(wide[100], 0.0);
  // 1e-7 is under WAVEFORM_SILENCE_PEAK. Without that threshold the division by the loudest would
  // raise this noise to full-scale peaks of 1.0.
  EXPECT_EQ(waveform_peaks(std::vector<float>(50, 1e-7f), 5), std::vector<double>(5, 0.0));
  // One sample a window, divided by 0.3: 0.1 / 0.3 is rounded to 0.3333 and 0.2 / 0.3 to 0.6667.
  EXPECT_EQ(waveform_peaks({0.3f, 0.1f, 0.2f}, 3), (std::vector<double>{1.0, 0.3333, 0.6667}));
}

TEST(Waveform, RecordOfARealFileAndItsFailures) {
  TempDir dir;
  auto wav = audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::wav,
                                                                audio_fixtures::sine(440.0, 2.0)),
                                     dir.path(), "-tone concat:x.wav");
  // A relative name with a leading dash and a protocol-like prefix is read
  // as the local file it is.
  subprocess::Result r;
  engine_env_run("cd \"" + dir.path().string() + "\" &&", {"waveform", "--path=-tone concat:x.wav", "--points", "0"},
                 &r);
  EXPECT_EQ(r.exit_code, 0);
  json rec = only_line(r);
  struct stat st{};
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(rec["path"], "-tone concat:x.wav");
  EXPECT_EQ(rec["duration"], 2.0);
  EXPECT_EQ(rec["sample_rate"], 22050);
  // The requested 0 points is raised to 1. A single window holds the loudest sample, so its peak
  // is that sample divided by itself, 1.0.
  EXPECT_EQ(rec["points"], 1);
  EXPECT_EQ(rec["peaks"], json::array({1.0}));
  EXPECT_EQ(rec["size"], static_cast<long long>(st.st_size));
  // Whole milliseconds, cut off and not rounded: 12 s and 345999999 ns give 12345. Both sides must
  // truncate alike, or the comparison fails for some files.
  EXPECT_EQ(rec["mtime_ms"], static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  // The record is an ordered_json, which iterates in insertion order, so this fixes the order in
  // which the keys are written as well as their names.
  EXPECT_EQ(std::vector<std::string>({"path", "duration", "sample_rate", "points", "mtime_ms", "size", "peaks"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : rec.items()) keys.push_back(k);
              return keys;
            }());

  // A request above MAX_WAVEFORM_POINTS is lowered to it without an error, so a caller must use
  // the returned count and not the one it asked for.
  auto many = only_line(cli_test::run_engine({"waveform", "--path", wav.string(), "--points", "5000"}));
  EXPECT_EQ(many["points"], 4096);
  EXPECT_EQ(many["peaks"].size(), 4096u);

  const std::string missing = dir.file("n\xc3\xa9.mp3").string();
  auto gone = cli_test::run_engine({"waveform", "--path", missing});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(only_line(gone), json({{"error", "Audio no encontrado: " + missing}}));
  EXPECT_NE(gone.out.find("n\xc3\xa9.mp3"), std::string::npos);  // UTF-8 as is

  write_file(dir.file("junk.mp3"), "not audio at all");
  EXPECT_EQ(only_line(cli_test::run_engine({"waveform", "--path", dir.file("junk.mp3").string()})),
            json({{"error", "ffmpeg_decode_failed"}}));
}

// ---- danceability -------------------------------------------------------------------------

TEST(Danceability, ValuesInOrderWithNullForWhatCannotBeMeasured) {
  TempDir dir;
  auto beat = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(124.0, 30.0));
  auto quiet = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::silence(30.0));
  const std::string missing = dir.file("missing.mp3").string();
  const std::string junk = dir.file("junk.mp3").string();
  write_file(junk, "not audio");
  // The beat file stands first and last: five paths to go through, four distinct keys in the
  // result.
  json paths = json::array({beat.string(), missing, quiet.string(), junk, beat.string()});
  write_file(dir.file("paths.json"), paths.dump());

  auto r = cli_test::run_engine({"danceability", "--paths-file", dir.file("paths.json").string()});
  EXPECT_EQ(r.exit_code, 0);
  auto lines = cli_test::json_lines(r.out);
  // Five progress lines, one for each listed path including the repeat, and the closing "done"
  // line.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  // The lines carry a running count and no path, so the check holds whichever file is finished
  // first. Objects of ordered_json compare as sequences of pairs, so the key order is checked too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], json({{"event", "progress"}, {"current", i + 1}, {"total", 5}}));
  const json& done = lines[5];
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["version"], 1);
  ASSERT_EQ(done["values"].size(), 4u);  // the repeated path keeps one entry
  EXPECT_EQ(done.size(), 3u) << done.dump();
  ASSERT_TRUE(done["values"][beat.string()].is_number());
  const double level = done["values"][beat.string()].get<double>();
  EXPECT_GE(level, 1.0);
  EXPECT_LE(level, 10.0);
  // The level must already be at two decimals: 6.37 is unchanged by the rounding, while 6.374
  // would become 6.37 and fail.
  EXPECT_DOUBLE_EQ(level, std::round(level * 100.0) / 100.0);
  // Silence has no level; a missing or unreadable file has none either.
  for (const auto& p : {quiet.string(), missing, junk}) EXPECT_TRUE(done["values"].at(p).is_null()) << p;

  // Without a decoder every file is reported, with no level.
  subprocess::Result nodec;
  engine_env_run("PATH=/nonexistent", {"danceability", "--paths-file", dir.file("paths.json").string()}, &nodec);
  auto nd = cli_test::json_lines(nodec.out);
  // back() on an empty vector is undefined, so a run without output has to stop the test here.
  ASSERT_FALSE(nd.empty());
  EXPECT_EQ(nd.back()["values"].size(), 4u);
  EXPECT_TRUE(nd.back()["values"].at(beat.string()).is_null());

  // Each row is a file content and the single line expected for it, with exit code 0 throughout.
  // The NUL is added as a string of length one, since a C string literal would end at it; dump()
  // then writes it as an escape, so the file is valid JSON and the refusal is about the path. An
  // empty list is no error and ends in an empty "done".
  for (const auto& [content, expected] : std::vector<std::pair<std::string, json>>{
           {R"({"a": 1})", json({{"event", "error"}, {"message", "--paths-file debe contener un JSON array de rutas"}})},
           // A text holding a NUL names no file: the list is no list of paths.
           {json::array({beat.string() + std::string(1, '\0') + "/x"}).dump(),
            json({{"event", "error"}, {"message", "--paths-file debe contener un JSON array de rutas"}})},
           {"[]", json({{"event", "done"}, {"version", 1}, {"values", json::object()}})}}) {
    write_file(dir.file("p2.json"), content);
    auto one = cli_test::run_engine({"danceability", "--paths-file", dir.file("p2.json").string()});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(only_line(one), expected);
  }
  // Text that is not JSON is treated differently from JSON of the wrong shape: exit code 1 and
  // nothing on standard output.
  write_file(dir.file("p3.json"), "[not json");
  auto broken = cli_test::run_engine({"danceability", "--paths-file", dir.file("p3.json").string()});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.out.empty());
  // A paths file that might never end is refused at once, not waited on.
  const std::string fifo = dir.file("no-writer.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO without a writer blocks, and reading /dev/zero has no end. The short limit and
  // the timed_out check turn such a hang into a failure, for each command that takes a paths file.
  for (const std::string& endless : {fifo, std::string("/dev/zero")}) {
    for (const char* command : {"danceability", "holes", "analyze"}) {
      SCOPED_TRACE(std::string(command) + " --paths-file " + endless);
      auto refused = cli_test::run_engine({command, "--paths-file", endless}, std::chrono::seconds(20));
      ASSERT_FALSE(refused.timed_out);
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_NE(refused.err.find("paths file " + endless + " is not a regular file"), std::string::npos) << refused.err;
    }
  }
  // Eight processors reach the cap of MAX_DANCEABILITY_THREADS. An unknown count is taken as 2, so
  // it must give the same single thread as an explicit 2.
  EXPECT_EQ(track_commands::danceability_threads(8), 4);
  EXPECT_EQ(track_commands::danceability_threads(2), 1);
  EXPECT_EQ(track_commands::danceability_threads(std::nullopt), 1);
  EXPECT_EQ(track_commands::danceability_threads(3), 2);
}

// ---- analyze ---------------------------------------------------------------------------------

// Checks that every track of a run has exactly one progress or error line.
void expect_one_line_per_track(const std::vector<json>& lines, std::size_t total) {
  std::map<long long, int> errors;
  std::size_t progress = 0;
  for (const auto& l : lines) {
    if (l["event"] == "progress") ++progress;
    if (l["event"] == "error") ++errors[l["index"].get<long long>()];
  }
  // A second error for one track would not change errors.size(), so the total below could still
  // match. Counting per index catches it.
  for (const auto& [idx, n] : errors) EXPECT_EQ(n, 1) << idx;
  // Progress lines are counted as they come and errors by distinct index, so a track with neither,
  // or with both, shifts the sum.
  EXPECT_EQ(progress + errors.size(), total);
}

TEST(Analyze, BadInputEachTrackOnceAndNothingLeftRunning) {
  TempDir dir;
  // The name joins a leading dash, quotes and a line break, so it breaks any step that treats a
  // path as an option, pastes it into a command or splits output at raw line breaks.
  auto good = audio_fixtures::copy_to(
      audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::clicks(120.0, 12.0)), dir.path(),
      "-good \"one\"\nline.mp3");
  write_file(dir.file("empty.mp3"), "");
  write_file(dir.file("notes.txt"), "x");
  fs::create_directory(dir.file("folder.mp3"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.mp3").c_str(), 0600), 0);

  // Folder mode: the sub-folder named like a song is a track that cannot be
  // decoded; the FIFO is not listed.
  auto r = cli_test::run_engine({"analyze", "--folder", dir.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = cli_test::json_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The three tracks are the good file, empty.mp3 and folder.mp3.
  EXPECT_EQ(lines.front(), json({{"event", "start"}, {"total", 3}}));
  expect_one_line_per_track(lines, 3);
  const auto folder_line = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["file"] == "folder.mp3"; });
  ASSERT_NE(folder_line, lines.end()) << r.out;
  // The index is the place in the sorted listing: "-good..." is 0, "empty.mp3" 1 and "folder.mp3"
  // 2.
  EXPECT_EQ(*folder_line, json({{"event", "error"}, {"index", 2}, {"file", "folder.mp3"},
                                {"message", "No se pudo decodificar este formato. Prueba a convertir una copia a WAV o MP3."},
                                {"reason", "unsupported"}}));
  const json& done = lines.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["analyzed"], 1);
  EXPECT_EQ(done["omitted"], 2);
  EXPECT_EQ(done["tracks"][0]["path"], good.string());
  // Track lines carry the shared track payload: its keys in its order, the
  // record's other keys dropped.
  std::vector<std::string> keys;
  for (const auto& [k, v] : done["tracks"][0].items()) keys.push_back(k);
  const std::vector<std::string> leading{"path", "title", "bpm", "key", "camelot", "bpm_source", "key_source",
                                         "conflict", "is_extended", "energy"};
  ASSERT_GE(keys.size(), leading.size()) << done["tracks"][0].dump();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + leading.size()), leading);
  // Beyond the leading ten, keys may be present or absent, so they are checked only for
  // membership. A key added to the track payload must be added here as well.
  const std::set<std::string> named{"path", "title", "bpm", "key", "camelot", "bpm_source", "key_source", "conflict",
                                    "is_extended", "energy", "energy_src", "energy_profile", "bpm_alt", "camelot_alt",
                                    "bpm_conf", "key_conf", "energy_conf", "key_confidence", "bpm_ver", "key_ver",
                                    "energy_ver", "key_fallback", "key_fallback_reason", "first_beat", "rhythm",
                                    "categorical", "tempo_change", "bpm_origin", "danceability", "dance_ver", "fields",
                                    "remaining_holes", "plugin_errors"};
  for (const auto& k : keys) EXPECT_TRUE(named.count(k)) << k;

  // Explicit mode: a repeated path is analysed twice, reported under its
  // first index and listed once; a FIFO and a folder fail at once instead
  // of blocking a worker.
  json paths = json::array({good.string(), dir.file("fifo.mp3").string(), good.string(),
                            dir.file("folder.mp3").string(), dir.file("gone.mp3").string()});
  write_file(dir.file("paths.json"), paths.dump());
  auto ex = cli_test::run_engine({"analyze", "--paths-file", dir.file("paths.json").string()}, 60s);
  EXPECT_EQ(ex.exit_code, 0) << ex.err;
  auto xl = cli_test::json_lines(ex.out);
  expect_one_line_per_track(xl, 5);
  EXPECT_EQ(xl.back()["total"], 5);
  EXPECT_EQ(xl.back()["analyzed"], 1);
  // Omitted is the total less the distinct tracks analysed, 5 - 1 = 4. Three of these have error
  // lines; the fourth is the repeat of the good path, which has a progress line.
  EXPECT_EQ(xl.back()["omitted"], 4);
  EXPECT_EQ(xl.back()["tracks"].size(), 1u);
  std::vector<std::string> repeated;
  for (const auto& l : xl)
    if (l["event"] == "progress") repeated.push_back(l["track"]["path"]);
  EXPECT_EQ(repeated, (std::vector<std::string>{good.string(), good.string()}));
  // Error lines name the file without its folder, so the maps are keyed by bare name; this works
  // because the failing names differ.
  std::map<std::string, std::string> reasons, messages;
  for (const auto& l : xl) {
    if (l["event"] == "error") {
      reasons[l["file"]] = l["reason"];
      messages[l["file"]] = l["message"];
    }
    // Explicit paths produce no "start" line, unlike folder mode above.
    EXPECT_NE(l["event"], "start");
  }
  EXPECT_EQ(reasons["fifo.mp3"], "unsupported");
  EXPECT_EQ(reasons["folder.mp3"], "unsupported");
  // A path that names no file is said to be missing, not damaged.
  EXPECT_EQ(reasons["gone.mp3"], "missing");
  EXPECT_EQ(messages["gone.mp3"], "El archivo ya no está disponible en esa ubicación.");
  EXPECT_TRUE(cli_test::leftover_processes(dir.path().string()).empty());

  // Input errors are one sidecar line and a normal end.
  write_file(dir.file("obj.json"), "{}");
  auto side = cli_test::run_engine({"analyze", "--paths-file", dir.file("obj.json").string()});
  EXPECT_EQ(side.exit_code, 0);
  EXPECT_EQ(only_line(side)["message"], "--paths-file debe contener un JSON array de rutas");
  auto nofolder = cli_test::run_engine({"analyze", "--folder", dir.file("nope").string()});
  EXPECT_EQ(only_line(nofolder)["message"], "Carpeta no encontrada");
  // A contract error is set apart from the input errors above by exit code 2 and a "code" field.
  auto contract = cli_test::run_engine({"analyze", "--paths", "a.mp3", "--model-sha256", std::string(64, 'a')});
  EXPECT_EQ(contract.exit_code, 2);
  EXPECT_EQ(only_line(contract)["code"], "prepared_contract_invalid");
}

TEST(Analyze, HangingDecoderTimesOutAndLeavesNoProcess) {
  TempDir dir;
  // The exec makes sleep take the place of the script's shell. The odd duration doubles as a
  // marker by which the search at the end finds this test's processes and no other sleep.
  auto bin = audio_fixtures::fake_decoder(dir.path(), "exec /bin/sleep 31.77");
  auto a = audio_fixtures::copy_to(
      audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(330.0, 3.0)), dir.path(), "a.wav");
  auto b = audio_fixtures::copy_to(a, dir.path(), "b.wav");
  subprocess::Result r;
  const auto t0 = std::chrono::steady_clock::now();
  engine_env_run("PATH=\"" + bin.string() + ":/usr/bin:/bin\" ZELTO_TRACK_TIMEOUT_SECONDS=5 ZELTO_ANALYZE_WORKERS=2",
                 {"analyze", "--paths", a.string(), b.string()}, &r, 60s);
  // The fake decoder would sleep for 31.77 s, so ending within 20 s shows that the 5 s track limit
  // cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = cli_test::json_lines(r.out);
  expect_one_line_per_track(lines, 2);
  // A track may end in a progress or an error line here; what is required is that an error gives
  // the time limit as its reason.
  for (const auto& l : lines) {
    if (l["event"] == "error") {
      EXPECT_EQ(l["reason"], "timeout");
    }
  }
  EXPECT_TRUE(cli_test::leftover_processes("31.77").empty());
}

TEST(Analyze, EngineEndedBySignalTakesItsWorkersAlong) {
  TempDir dir;
  auto bin = audio_fixtures::fake_decoder(dir.path(), "exec /bin/sleep 32.55");
  auto a = audio_fixtures::copy_to(
      audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(330.0, 3.0)), dir.path(), "a.wav");
  auto b = audio_fixtures::copy_to(a, dir.path(), "b.wav");
  auto c = audio_fixtures::copy_to(a, dir.path(), "c.wav");
  // The engine is stopped the way the desktop program stops it: SIGTERM.
  subprocess::Result r;
  // The engine runs in the background so that its pid can be signalled; the two seconds give it
  // time to start its workers. wait hands back the engine's status and the final exit passes it
  // on, which also keeps the appended exec from running.
  engine_env_run("PATH=\"" + bin.string() + ":/usr/bin:/bin\"; ( \"$0\" \"$@\" & pid=$!; sleep 2; kill -TERM $pid; "
                 "wait $pid ); exit $?;",
                 {"analyze", "--paths", a.string(), b.string(), c.string()}, &r, 60s);
  // The shell's form for an end by signal: 128 + 15 = 143.
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  // The engine killed its workers' groups before it ended; they are gone as
  // soon as the system has run them to their end.
  EXPECT_TRUE(cli_test::lasting_processes("32.55", 10s).empty());
  cli_test::reap_adopted_children();  // the stopped engine's workers
}

// An engine limited to a few of the machine's processors (as `taskset`, a
// container's CPU set or a CI runner's limit does) sizes its pool by them:
// one worker fewer than the processors it may use, however many the
// machine has.
TEST(Analyze, WorkersAreCountedFromTheProcessorsTheEngineMayUse) {
  // The test may itself be limited to some processors, and taskset can be relied on only for those
  // in this mask. Up to three are taken, for example "0,2,5" if those are the first allowed.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::string cpus;
  int given = 0;
  for (int c = 0; c < CPU_SETSIZE && given < 3; ++c)
    if (CPU_ISSET(c, &all)) cpus += (given++ ? "," : "") + std::to_string(c);
  TempDir dir;
  const auto tone = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(330.0, 3.0));
  std::vector<std::string> args{"-c", cpus, cli_test::engine_program(), "analyze", "--paths"};
  for (int i = 0; i < 8; ++i) args.push_back(audio_fixtures::copy_to(tone, dir.path(), std::to_string(i) + ".wav").string());
  // taskset replaces itself with the engine, so the pid returned by spawn is the engine's and its
  // children are the workers.
  args.insert(args.begin(), "/usr/bin/taskset");
  // Output goes to a file because nothing reads it during the sampling loop; a pipe could fill up
  // and block the engine.
  const int out = ::open(dir.file("out.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // The count the engine chooses itself, whatever the test's environment says.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("ZELTO_ANALYZE_WORKERS=", 0) != 0) env.emplace_back(*e);
  const pid_t engine = subprocess::spawn({args, {{1, out}}, true, env});
  ::close(out);
  // The engine's workers, sampled until it ends.
  std::size_t most = 0;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  // With WNOHANG waitpid returns 0 while the engine runs. Once it has ended, the same call
  // collects its status and ends the loop.
  while (::waitpid(engine, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::size_t workers = 0;
    // Children are counted by the worker argument on their command line, so other processes the
    // engine starts do not inflate the number.
    for (const pid_t child : cli_test::children_of(engine))
      if (cli_test::read_text("/proc/" + std::to_string(child) + "/cmdline").find(zelto_cli::WORKER_ARGUMENT) !=
          std::string::npos)
        ++workers;
    most = std::max(most, workers);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cli_test::read_text(dir.file("out.jsonl"));
  const auto lines = cli_test::json_lines(cli_test::read_text(dir.file("out.jsonl")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["analyzed"], 8) << lines.back().dump();
  EXPECT_GE(most, 1u) << "no worker was seen";
  // Three processors allow two workers; one processor gives 0, raised to 1, since the pool needs a
  // worker. Sampling can miss a short-lived worker, so the lower bound asks merely that one was
  // seen.
  EXPECT_LE(most, static_cast<std::size_t>(std::max(1, given - 1))) << "on " << given << " processors";
}

TEST(Analyze, TrustedTagsDiscardWhatAudioMayNotFillAndCancelFileStopsCategorical) {
  TempDir dir;
  auto a = audio_fixtures::copy_to(
      audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(330.0, 3.0)), dir.path(), "a.wav");
  auto b = audio_fixtures::copy_to(a, dir.path(), "b.wav");
  // The generated files carry no key and the options forbid taking it from audio, so both are
  // dropped before any decoding.
  auto r = cli_test::run_engine({"analyze", "--paths", a.string(), b.string(), "--trust-tags", "--no-audio-key"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = cli_test::json_lines(r.out);
  // A progress and an error line for each of the two files, then "phase_a" and "done". Nothing is
  // left to analyse, so the sketch and hole lists are empty.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], json({{"event", "phase_a_progress"}, {"current", 1}, {"total", 2}, {"file", "a.wav"}}));
  EXPECT_EQ(lines[1], json({{"event", "error"},
                            {"index", 0},
                            {"file", "a.wav"},
                            {"message", "Sin Key. Descartado."},
                            {"reason", "consent_discard"}}));
  EXPECT_EQ(lines[2]["event"], "phase_a_progress");
  EXPECT_EQ(lines[3]["index"], 1);
  EXPECT_EQ(lines[4], json({{"event", "phase_a"}, {"total", 2}, {"sketch", json::array()}, {"holes", json::array()}}));
  EXPECT_EQ(lines[5]["omitted"], 2);

  // The file is empty: its being there is what cancels the run, not its content.
  write_file(dir.file("cancel"), "");
  // The categorical engine needs its model folder (without one the options
  // are a contract error).
  auto c = cli_test::run_engine({"analyze", "--paths", a.string(), "--audio-engine", "categorical",
                                 "--model-directory", dir.path().string(), "--cancel-file",
                                 dir.file("cancel").string()});
  // Cancelling has its own exit code, and the single line shows that no track was reported first.
  EXPECT_EQ(c.exit_code, 130);
  EXPECT_EQ(only_line(c), json({{"event", "cancelled"}, {"code", "analysis_cancelled"}, {"message", "analysis_cancelled"}}));
  // Other engines never look at the cancel file.
  auto d = cli_test::run_engine({"analyze", "--paths", dir.file("none.wav").string(), "--cancel-file",
                                 dir.file("cancel").string()});
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(cli_test::json_lines(d.out).back()["event"], "done");
}

TEST(Holes, CountsEveryListedEntryASubFolderNamedLikeASongIncluded) {
  TempDir dir;
  write_file(dir.file("b.MP3"), "");
  write_file(dir.file("notes.txt"), "");
  fs::create_directory(dir.file("a.flac"));
  write_file(dir.file("a.flac") / "inner.wav", "");
  ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
  auto r = cli_test::run_engine({"holes", "--folder", dir.path().string()}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole output is compared, so the sorted order and the left-out entries (notes.txt, the
  // FIFO, inner.wav) are checked together. Neither entry supplies any tags, so each counts once in
  // all three fields.
  EXPECT_EQ(cli_test::json_lines(r.out),
            (std::vector<json>{
                json({{"event", "holes_progress"}, {"current", 1}, {"total", 2}, {"file", "a.flac"}}),
                json({{"event", "holes_progress"}, {"current", 2}, {"total", 2}, {"file", "b.MP3"}}),
                json({{"event", "holes"}, {"total", 2}, {"bpm", 2}, {"key", 2}, {"energy", 2}}),
            }));
}

TEST(Holes, InputErrorsAreSidecarLines) {
  TempDir dir;
  write_file(dir.file("obj.json"), "{}");
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"holes", "--paths-file", dir.file("obj.json").string()}, "--paths-file debe contener un JSON array de rutas"},
      {{"holes", "--folder", dir.file("nope").string()}, "Carpeta no encontrada"},
  };
  for (const auto& [args, message] : rows) {
    auto r = cli_test::run_engine(args);
    EXPECT_EQ(r.exit_code, 0);
    // An input error belongs to no track, hence index -1 and "sidecar" in place of a file name.
    // The text stands under both "message" and "error".
    EXPECT_EQ(only_line(r), json({{"event", "error"}, {"index", -1}, {"file", "sidecar"}, {"message", message},
                                  {"error", message}}));
  }
}

TEST(Analyze, UnreadableFilesAndFoldersForAnOrdinaryUser) {
  TempDir dir;
  // Others get read and search rights on the folder, so the unprivileged engine can reach the good
  // file and the failures come from the two locked entries alone.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  auto good = audio_fixtures::copy_to(
      audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(120.0, 8.0)), dir.path(),
      "good.wav");
  auto locked = audio_fixtures::copy_to(good, dir.path(), "locked.wav");
  ::chmod(good.c_str(), 0644);
  ::chmod(locked.c_str(), 0);
  // Without search permission on this folder the engine cannot even look up the path inside it,
  // unlike locked.wav, which it can find but not open. Both must cost one error line each and
  // leave the good track analysed.
  fs::create_directory(dir.file("closed"));
  ::chmod(dir.file("closed").c_str(), 0);
  subprocess::Result r;
  engine_env_run("exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\"; ",
                 {"analyze", "--paths", good.string(), locked.string(), dir.file("closed/x.wav").string()}, &r, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = cli_test::json_lines(r.out);
  expect_one_line_per_track(lines, 3);
  EXPECT_EQ(lines.back()["analyzed"], 1);
  EXPECT_EQ(lines.back()["omitted"], 2);
  EXPECT_TRUE(cli_test::leftover_processes(dir.path().string()).empty());
}

}  // namespace
