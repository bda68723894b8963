/*
 * Runs the exporters against temporary folders and compares the bytes, error texts and leftover
 * files they produce with fixed expectations. Each test builds its own folder, often records a
 * hash of every file in it, calls an exporter and then checks that nothing that was there before
 * has changed. Process checks, platform, home folder, file mask, publishing errors and playlist
 * writers are replaced by scoped objects, which have to stay alive while the export runs and undo
 * themselves at the end of their block. Tracks are JSON records made by one helper, and expected
 * messages are compared in full wherever their text matters to the user.
 */
#include "writers/exports.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/keyhub.hpp"
#include "core/digest.hpp"
#include "core/dj_mask_test_support.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/playlist_readers.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_listwright.hpp"
#include <sstream>

namespace {

namespace fs = std::filesystem;
using exports::Record;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;

// Reads in binary mode, so CR LF pairs and zero bytes arrive as stored. A file that cannot be
// opened gives an empty string rather than an error, so a missing export shows up as a failed
// comparison with its expected bytes.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first and replaces the content of an existing file. The stream is a
// temporary object that closes at the end of its statement, so the bytes are in the file before
// the function returns and the next call can read them.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// SHA-256 of every regular file below `root`.
std::map<std::string, std::string> hashes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the second test is needed to leave out a link to a file.
    // Folders are not recorded either, so a test that depends on a folder or a link has to check
    // it separately.
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().string()] = digest::sha256_file(e.path());
  }
  return out;
}

// Every file that existed before is still there with the same bytes.
void expect_preserved(const std::map<std::string, std::string>& before) {
  // Looks only at the recorded paths, so a new file goes unnoticed here. Tests that must also rule
  // out new files add a check on a name, count the temporary files or compare two whole maps. The
  // ASSERT leaves the function at the first missing file, because hashing it would make no sense.
  for (const auto& [path, hash] : before) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(digest::sha256_file(path), hash) << path;
  }
}

// Temporary files (prefix, ".tmp") left in `dir`.
int count_prefix(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Adds the bool as 0 or 1. rfind with position 0 tests only the start of the name, and the
    // length test comes before substr because size() - 4 would wrap around for a shorter name.
    n += name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
  }
  return n;
}

// bpm, camelot and energy are records rather than numbers and strings, so that a test can pass
// null, a bool or text in their place and see how an exporter writes or refuses it.
Record track(const std::string& path, const std::string& title = "T", Record bpm = 128, Record camelot = "8A",
             Record energy = 7) {
  return Record{{"path", path}, {"title", title}, {"bpm", bpm}, {"camelot", camelot}, {"energy", energy}};
}

// E is named by the caller and is the one type caught: an error of another type leaves the
// function and fails the test. The text is copied into a string because the pointer from what()
// does not outlive the exception. A call that throws nothing returns "(no error)", which matches
// none of the expected messages.
template <class E, class F>
std::string error_text(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- Names ------------------------------------------------------------------------------

TEST(ExportNames, AcceptsOnePortableComponentAndRefusesTheRest) {
  const std::string two_byte(2, '\0');
  std::string e100, e90;
  // Each é takes two bytes in UTF-8, so these names have 100 and 90 characters but 200 and 180
  // bytes. The first is refused although 120 ASCII letters are accepted, which shows a limit in
  // bytes next to the one in characters.
  for (int i = 0; i < 100; ++i) e100 += "\u00e9";
  for (int i = 0; i < 90; ++i) e90 += "\u00e9";
  const std::string invalid(exports::MSG_INVALID_NAME);
  const std::string reserved(exports::MSG_RESERVED_NAME);
  // An empty message marks a name that must be accepted. A reserved word counts when it is the
  // whole part before the first dot, in upper or lower case and with spaces before that dot
  // ignored: "CON .mix" is refused, while "console", "COM10" and "LPT1 Mix" pass. "nul " gets the
  // invalid message, so the rule on outer spaces comes before the reserved words. Strings with a
  // zero byte need an explicit length, or they would end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Set 1", ""}, {std::string(120, 'a'), ""}, {e90, ""}, {".hidden", ""}, {"a.b", ""},
      {"console", ""}, {"auxiliary", ""}, {"NULL", ""}, {"COM0", ""}, {"COM10", ""}, {"LPT", ""},
      {"LPT1 Mix", ""}, {"100% House", ""},
      {std::string(121, 'a'), invalid}, {e100, invalid}, {"", invalid}, {"   ", invalid}, {" Mix", invalid},
      {"Mix ", invalid}, {".", invalid}, {"..", invalid}, {"Mix.", invalid}, {"a/b", invalid}, {"a\\b", invalid},
      {"Mix: Friday", invalid}, {"Why?", invalid}, {"50*2", invalid}, {"a\tb", invalid}, {"a\nb", invalid},
      {"a\x7f" "b", invalid}, {std::string("a\0b", 3), invalid}, {"a\xff", invalid}, {"nul ", invalid},
      {"\u2028Mix", invalid},
      {"con", reserved}, {"Con", reserved}, {"aux.mix", reserved}, {"CON .mix", reserved}, {"conout$", reserved},
      {"COM1", reserved}, {"lpt9", reserved}, {"com\u00b9", reserved}, {"LPT\u00b3.set", reserved}};
  for (const auto& [name, message] : cases) {
    if (message.empty()) {
      // The validator hands the name back unchanged when it accepts it, so callers can use its
      // result directly.
      EXPECT_EQ(exports::validate_export_name(name), name) << name;
    } else {
      EXPECT_EQ(error_text<exports::ValueError>([&] { exports::validate_export_name(name); }), message) << name;
    }
  }
}

// Both bounds are inclusive: 0.5 passes between 0.5 and 0.5, while 300.5 fails with an upper bound
// of 300. Text that looks like a number, a bool and null are not numbers here.
TEST(ExportNames, NumberTest) {
  EXPECT_TRUE(exports::_export_number(Record(128)));
  EXPECT_TRUE(exports::_export_number(Record(0.5), 0.5, 0.5));
  EXPECT_FALSE(exports::_export_number(Record(true)));
  EXPECT_FALSE(exports::_export_number(Record("128")));
  EXPECT_FALSE(exports::_export_number(Record(nullptr)));
  // NaN compares false with every bound, so a range test of the form "too low or too high" would
  // let it through; it must be refused on its own account.
  EXPECT_FALSE(exports::_export_number(Record(std::nan(""))));
  EXPECT_FALSE(exports::_export_number(Record(-0.1), 0.0));
  EXPECT_FALSE(exports::_export_number(Record(300.5), 20.0, 300.0));
}

// ---- Publishing -------------------------------------------------------------------------

TEST(ExportPublishing, NeverReplacesAndNumbersTakenNames) {
  TempDir dir;
  dj_mask_test::ScopedMasks masks(022, std::nullopt);  // the command line, under the DJ's mask
  write_bytes(dir.file("Warmup.m3u8"), "mine");
  fs::create_directory(dir.file("Warmup_2.m3u8"));  // a folder takes a name too
  const auto before = hashes(dir.path());
  // Warmup.m3u8 is taken by a file and Warmup_2.m3u8 by a folder, so the first free name is number
  // 3. The numbering starts at 2 because the plain name counts as the first.
  const std::string third = exports::_write_export_bytes(dir.path().string(), "Warmup", ".m3u8", "new");
  // The export reports the real path of the folder, so the expectation is made canonical too;
  // otherwise a temporary folder reached through a link would make the two texts differ.
  EXPECT_EQ(third, (fs::canonical(dir.path()) / "Warmup_3.m3u8").string());
  EXPECT_EQ(read_bytes(third), "new");
  struct stat st {};
  ASSERT_EQ(::stat(third.c_str(), &st), 0);
  // A new file starts from 0666, and the mask 022 removes write permission for group and others:
  // 0666 without 022 is 0644. A temporary file created as owner-only and then just renamed would
  // show 0600 here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  expect_preserved(before);
  EXPECT_EQ(count_prefix(dir.path(), ".zelto-export-"), 0);
}

TEST(ExportPublishing, RefusesBadDestinationsBeforeTouchingAnything) {
  TempDir dir;
  fs::create_directory(dir.file("real"));
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  write_bytes(dir.file("file"), "x");
  const auto before = hashes(dir.path());
  const std::string base = dir.path().string();
  // The folder named as the destination may not itself be a link, even though it leads to a real
  // folder. The case with link/sub further down shows that a link higher up in the path is
  // accepted.
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::_write_export_bytes(base + "/link", "A", ".m3u8", "x"); }),
            exports::MSG_FOLDER_IS_LINK);
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::_write_export_bytes("rel/dir", "A", ".m3u8", "x"); }),
            exports::MSG_FOLDER_NOT_ABSOLUTE);
  // The extension is compared exactly, so the upper-case form of a supported one is refused.
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::_write_export_bytes(base, "A", ".M3U8", "x"); }),
            exports::MSG_UNSUPPORTED_FORMAT);
  // Name and extension are both wrong here, and the answer speaks of the name: the name is checked
  // before the format.
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::_write_export_bytes(base, "a/b", ".nope", "x"); }),
            exports::MSG_INVALID_NAME);
  // Without the last argument a missing folder is an error of the file system rather than a
  // ValueError, and the export does not create it on the way to failing.
  EXPECT_THROW(exports::_write_export_bytes(base + "/missing", "A", ".m3u8", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir.file("missing")));
  EXPECT_THROW(exports::_write_export_bytes(base + "/file", "A", ".m3u8", "x"), std::system_error);
  // A real folder below a linked parent is accepted and reported under its real path.
  fs::create_directory(dir.file("real/sub"));
  EXPECT_EQ(exports::_write_export_bytes(base + "/link/sub", "A", ".m3u8", "x"),
            (fs::canonical(dir.file("real/sub")) / "A.m3u8").string());
  // Missing folders are created only when asked.
  EXPECT_EQ(exports::_write_export_bytes(base + "/new/deeper", "A", ".crate", "x", true),
            (fs::canonical(dir.path()) / "new/deeper/A.crate").string());
  expect_preserved(before);
}

// (A temporary name that cannot be removed after the file took a second
// name is a warning, not a failed export: killed_writes_test.cpp, with the
// other steps of each way of publishing.)
TEST(ExportPublishing, AFullDiskPublishesNothingAndLeavesNothing) {
  TempDir dir;
  write_bytes(dir.file("A.m3u8"), "old");
  const auto before = hashes(dir.path());
  {
    // The injected error is in force only inside this block. A.m3u8 is already taken, so a
    // successful export would have made A_2.m3u8; that name and the temporary prefix are therefore
    // what is looked for afterwards.
    exports::ScopedPublishFaults full({ENOSPC});
    EXPECT_THROW(exports::_write_export_bytes(dir.path().string(), "A", ".m3u8", "new"), std::system_error);
  }
  EXPECT_FALSE(fs::exists(dir.file("A_2.m3u8")));
  EXPECT_EQ(count_prefix(dir.path(), ".zelto-export-"), 0);
  expect_preserved(before);
}

TEST(ExportPublishing, GivesUpAfterTenThousandNames) {
  TempDir dir;
  write_bytes(dir.file("S.txt"), "");
  // Together with S.txt the loop takes exactly MAX_EXPORT_ATTEMPTS names, as the plain name uses
  // up the first attempt. The files are opened directly because only their names matter, not their
  // content.
  for (int n = 2; n <= exports::MAX_EXPORT_ATTEMPTS; ++n) {
    ::close(::open(dir.file("S_" + std::to_string(n) + ".txt").c_str(), O_CREAT | O_WRONLY, 0600));
  }
  try {
    exports::_write_export_bytes(dir.path().string(), "S", ".txt", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    // A plain std::system_error built with a message appends the text of its code to what(). The
    // exact comparison holds the thrown error to carrying the message alone, with EEXIST available
    // only through code().
    EXPECT_STREQ(e.what(), exports::MSG_TOO_MANY_EXPORTS.data());
  }
  EXPECT_EQ(count_prefix(dir.path(), ".zelto-export-"), 0);
  EXPECT_FALSE(fs::exists(dir.file("S_10001.txt")));
}

// A killed export left its temporary file; the next export into the folder
// removes it, and only such files: a live export's (its lock is held), names
// of another form, folders and links stay. (The engine killed for real:
// killed_writes_test.cpp.)
TEST(ExportPublishing, TheNextExportRemovesOnlyLeftoversOfKilledOnes) {
  TempDir dir;
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const fs::path killed = dir.file(".zelto-export-" + hex32 + ".tmp");
  const fs::path live = dir.file(".zelto-export-" + std::string(32, 'a') + ".tmp");
  // The order matters, because the lines below address the entries by index. Numbers 0 to 4 become
  // files, 5 a folder and 6 a link. Apart from the locked file, entries 1 to 4 each miss the
  // accepted form by one detail: upper-case digits, 31 digits instead of 32, something after .tmp,
  // and another prefix.
  const std::vector<fs::path> kept = {
      live,
      dir.file(".zelto-export-" + std::string(32, 'A') + ".tmp"),
      dir.file(".zelto-export-" + hex32.substr(1) + ".tmp"),
      dir.file(".zelto-export-" + hex32 + ".tmp.bak"),
      dir.file(".zelto-djay-" + hex32 + ".tmp"),
      dir.file(".zelto-export-" + std::string(32, 'b') + ".tmp"),  // a folder
      dir.file(".zelto-export-" + std::string(32, 'c') + ".tmp"),  // a link to a file of the DJ's
  };
  for (const fs::path& p : {killed, kept[0], kept[1], kept[2], kept[3], kept[4]}) write_bytes(p, "half");
  fs::create_directory(kept[5]);
  write_bytes(dir.file("mine.m3u8"), "the DJ's");
  fs::create_symlink(dir.file("mine.m3u8"), kept[6]);
  // A flock lock belongs to the open file description, not to the process. The export opens the
  // file anew, so it meets this lock as it would meet one held by another process. The descriptor
  // has to stay open until the export has returned, since closing it gives up the lock.
  const int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(exports::_write_export_bytes(dir.path().string(), "A", ".m3u8", "new"),
            (fs::canonical(dir.path()) / "A.m3u8").string());
  ::close(held);
  EXPECT_FALSE(fs::exists(killed));
  // symlink_status looks at the entry itself, so the link counts as present only if the link is
  // still there, whatever has become of its target. The target is checked on the next line.
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(read_bytes(dir.file("mine.m3u8")), "the DJ's");
  EXPECT_EQ(read_bytes(dir.file("A.m3u8")), "new");
}

// ---- M3U8 -------------------------------------------------------------------------------

TEST(M3u8Export, GoldenBytesAndValueTexts) {
  TempDir dir;
  // The three records pin how values become text: the integer 128 and the float 128.0 stay
  // distinguishable, null is written as None and true as True. The second path also shows the
  // cleaning: /Music//x/../b becomes /Music/b, while the quotes and the ampersand stay as they
  // are. The first path comes back in the third record, because a set may play a track twice.
  const std::vector<Record> tracks{
      track("/Music/a.mp3", "Alpha", 128, "8A", 7),
      track("/Music//x/../b & \"c\".mp3", "Beta", 128.0, "9A", nullptr),
      track("/Music/a.mp3", "Alpha", 127.96, "8A", true)};
  const std::string path = exports::export_m3u8(tracks, dir.path().string(), "Friday");
  EXPECT_EQ(read_bytes(path),
            "#EXTM3U\n"
            "#EXTINF:-1,BPM:128 Camelot:8A E:7 - Alpha\n/Music/a.mp3\n"
            "#EXTINF:-1,BPM:128.0 Camelot:9A E:None - Beta\n/Music/b & \"c\".mp3\n"
            "#EXTINF:-1,BPM:127.96 Camelot:8A E:True - Alpha\n/Music/a.mp3\n");
  // The second export of the name is numbered; the first is untouched.
  const auto before = hashes(dir.path());
  // An empty set is no error: it gives a file holding the header line alone.
  EXPECT_EQ(fs::path(exports::export_m3u8({}, dir.path().string(), "Friday")).filename(), "Friday_2.m3u8");
  EXPECT_EQ(read_bytes(dir.file("Friday_2.m3u8")), "#EXTM3U\n");
  expect_preserved(before);
}

TEST(M3u8Export, NoTagTextAddsAnEntry) {
  TempDir dir;
  // Line feeds, carriage returns and the Unicode line separators in any tag text.
  const std::vector<Record> tracks{
      track("/m/a.mp3", "One\n/etc/passwd\r\n#EXTINF:-1,x\u2028y\u0085z", "128\n", "8A\r", "7\u2029")};
  const std::string text = read_bytes(exports::export_m3u8(tracks, dir.path().string(), "Inj"));
  EXPECT_EQ(text, "#EXTM3U\n#EXTINF:-1,BPM:128  Camelot:8A  E:7  - One /etc/passwd #EXTINF:-1,x y z\n/m/a.mp3\n");
  // A path holding a line break cannot be written as one entry: refused,
  // nothing written, and the answer says how many tracks and names one.
  EXPECT_EQ(error_text<exports::ValueError>(
                [&] { exports::export_m3u8({track("/m/a.mp3\n/etc/x.mp3")}, dir.path().string(), "Bad"); }),
            "No se exportó la lista: 1 canción tiene un salto de línea en su ruta, que una lista M3U8 no puede guardar "
            "(/m/a.mp3\n/etc/x.mp3). Cámbiale el nombre o quítala del set y vuelve a exportar.");
  // The count covers the tracks with a break and leaves out ok.mp3, and the example is the first
  // of them in set order. With more than one, the sentence changes to its plural form.
  EXPECT_EQ(error_text<exports::ValueError>([&] {
              exports::export_m3u8({track("/m/ok.mp3"), track("/m/b\u2028.mp3"), track("/m/c\r.mp3")},
                                   dir.path().string(), "Bad");
            }),
            "No se exportó la lista: 2 canciones tienen un salto de línea en su ruta, que una lista M3U8 no puede "
            "guardar (por ejemplo /m/b\u2028.mp3). Cámbiales el nombre o quítalas del set y vuelve a exportar.");
  EXPECT_FALSE(fs::exists(dir.file("Bad.m3u8")));
  // A missing field fails the whole export before anything is written.
  Record no_energy = track("/m/a.mp3");
  // Removing the field is not the same as setting it to null: null is written as None, as the
  // golden test shows, but an absent field refuses the whole set.
  no_energy.erase("energy");
  EXPECT_THROW(exports::export_m3u8({no_energy}, dir.path().string(), "Bad"), exports::ValueError);
  EXPECT_FALSE(fs::exists(dir.file("Bad.m3u8")));
  EXPECT_EQ(count_prefix(dir.path(), ".zelto-export-"), 0);
}

TEST(M3u8Export, WindowsLineEndsAndRelativePaths) {
  TempDir dir;
  {
    // The override changes both the line ends and the separators of the paths, and makes C:/Music
    // count as absolute. It ends with the block, so the next export follows the real platform
    // again.
    platform::ScopedOverride win("win32");
    const std::string text = read_bytes(exports::export_m3u8({track("C:/Music/a.mp3")}, dir.path().string(), "W"));
    EXPECT_EQ(text, "#EXTM3U\r\n#EXTINF:-1,BPM:128 Camelot:8A E:7 - T\r\nC:\\Music\\a.mp3\r\n");
  }
  const std::string text = read_bytes(exports::export_m3u8({track("music/a.mp3")}, dir.path().string(), "R"));
  // A relative path is completed with the current folder of the process. The line feeds on both
  // sides of the search text make it match a whole line, so a longer path that merely contains it
  // would not pass.
  EXPECT_NE(text.find("\n" + fs::current_path().string() + "/music/a.mp3\n"), std::string::npos);
}

// ---- Running guard -------------------------------------------------------------------------

exports::ProcessRunner fake(std::vector<std::vector<std::string>>& calls, std::function<subprocess::Result(
                                                                              const std::vector<std::string>&)> answer) {
  // Keeps a reference to calls and a copy of answer, so the vector has to outlive the runner while
  // the function passed in may be a temporary. Recording comes before the answer, so a call whose
  // answer throws is still recorded.
  return [&calls, answer](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // Holds every process check made through this runner to the same limit of 15 seconds, in
    // whichever test it is used.
    EXPECT_EQ(timeout, std::chrono::milliseconds(15000));
    calls.push_back(argv);
    return answer(argv);
  };
}

subprocess::Result status(int code, std::string out = {}) {
  subprocess::Result r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

TEST(RunningGuard, ProcessListsByPlatform) {
  std::vector<std::vector<std::string>> calls;
  // The first row shows that case is ignored, as the name arrives in capitals. The second holds
  // bytes that are not UTF-8: one such program name in the list must not spoil the whole check.
  auto tasklist = fake(calls, [](const auto&) {
    return status(0, "\"SERATO DJ PRO.EXE\",\"1\",\"Console\"\r\n\"\xff\xfe.exe\",\"2\"\r\n\"Serato.exe\",\"3\"\r\n");
  });
  EXPECT_TRUE(exports::serato_is_running("win32", tasklist));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"tasklist", "/FO", "CSV", "/NH"}));
  EXPECT_FALSE(exports::virtualdj_is_running("win32", tasklist));
  // A tasklist that fails says nothing about the program, so it is an error and not the answer
  // "not running".
  EXPECT_EQ(error_text<std::system_error>(
                [&] { exports::serato_is_running("win32", fake(calls, [](const auto&) { return status(1); })); }),
            "tasklist failed");

  // pgrep: 0 running, 1 not running, anything else a failed check.
  calls.clear();
  // argv is pgrep, -x and then the program name, so index 2 is the name asked for. Serato has two
  // names here: Pro is answered with 1, then Lite with 0, which makes the two calls expected
  // below.
  auto lite_only = fake(calls, [](const std::vector<std::string>& argv) { return status(argv[2] == "Serato DJ Lite" ? 0 : 1); });
  EXPECT_TRUE(exports::serato_is_running("darwin", lite_only));
  EXPECT_EQ(calls.size(), 2u);
  calls.clear();
  EXPECT_TRUE(exports::serato_is_running("darwin", fake(calls, [](const auto&) { return status(0); })));
  // A hit on the first name ends the search, so Lite is not asked for.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"pgrep", "-x", "Serato DJ Pro"}}));
  EXPECT_FALSE(exports::virtualdj_is_running("darwin", fake(calls, [](const auto&) { return status(1); })));
  EXPECT_EQ(error_text<std::system_error>(
                [&] { exports::virtualdj_is_running("darwin", fake(calls, [](const auto&) { return status(2); })); }),
            "pgrep failed");
  EXPECT_EQ(error_text<std::system_error>([&] { exports::serato_is_running("linux", lite_only); }),
            "unsupported platform linux");
  // A program that the check has no names for is reported as an error, so a mistyped key cannot
  // pass for a closed program.
  EXPECT_THROW(exports::_dj_program_is_running("djay", "darwin", lite_only), std::out_of_range);
}

TEST(RunningGuard, EveryDoubtIsARefusalWithAStableCode) {
  struct Case {
    std::function<subprocess::Result(const std::vector<std::string>&)> answer;
    std::string serato_code;  // empty: the program is closed
  };
  // The exit codes are those of pgrep: 1 means closed, 0 running, and 3 stands for a failed check.
  // The last case throws instead of answering, and it must end in the same refusal as a failed
  // check, not in an OsError reaching the caller.
  const std::vector<Case> cases{
      {[](const auto&) { return status(1); }, ""},
      {[](const auto&) { return status(0); }, "serato_running"},
      {[](const auto&) { return status(3); }, "serato_check_failed"},
      {[](const auto&) -> subprocess::Result { throw exports::OsError(ETIMEDOUT, "timed out"); }, "serato_check_failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    exports::ScopedProcessRunner runner(fake(calls, c.answer));
    try {
      exports::require_dj_program_closed("serato");
      // This line is reached only when nothing was thrown, so it fails for a case that expects a
      // code. A case that expects no code but is refused fails in the handler instead.
      EXPECT_EQ(c.serato_code, "");
    } catch (const exports::DjProgramRunningError& e) {
      EXPECT_EQ(e.public_code(), c.serato_code);
      EXPECT_EQ(e.what(), exports::dj_program_message(c.serato_code));
    }
  }
  std::vector<std::vector<std::string>> calls;
  exports::ScopedProcessRunner runner(fake(calls, [](const auto&) { return status(0); }));
  // The refusal is caught here as a ValueError, so callers that handle only that type also receive
  // the message about a running program.
  EXPECT_EQ(error_text<exports::ValueError>([] { exports::require_dj_program_closed("virtualdj"); }),
            "Cierra VirtualDJ para guardar la lista en su biblioteca.");
}

// ---- Serato crate ---------------------------------------------------------------------------

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xD8 would be
  // negative and the shift would give an index outside the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The layout is a four-byte tag, a length as four bytes with the highest first, and then the
// content, which may hold further tagged parts. A length leaves out its own eight bytes. The
// version text has 28 characters, so 56 bytes or 0x38, and ends at 64. The last 38 bytes are the
// one track: 338 + 38 gives the expected 376.
TEST(SeratoCrate, GoldenBytesOfTheDocumentedExample) {
  const std::string bytes = exports::serato_crate_bytes({track("/Volumes/DJ/Music/a.mp3")}, "/Volumes/DJ/");
  ASSERT_EQ(bytes.size(), 376u);
  EXPECT_EQ(hex(bytes.substr(0, 8)), "76 72 73 6E 00 00 00 38");
  // The length of 56 is required because the literal is full of zero bytes. An octal escape takes
  // at most three digits, so \0001 is a zero byte followed by the character 1, while \01 would be
  // a single byte of value 1.
  EXPECT_EQ(bytes.substr(8, 56), std::string("\0001\0.\0000\0/\0S\0e\0r\0a\0t\0o\0 \0S\0c\0r\0a\0t\0c\0h\0L\0i\0v\0e\0 \0C\0r\0a\0t\0e", 56));
  // Lengths nest: "song" in UTF-16 takes 8 bytes and "250" takes 6. With a header of 8 bytes for
  // each that makes 30, the 0x1E of the outer part, and its own header brings it to 38.
  EXPECT_EQ(hex(bytes.substr(64, 38)),
            "6F 76 63 74 00 00 00 1E 74 76 63 6E 00 00 00 08 00 73 00 6F 00 6E 00 67 "
            "74 76 63 77 00 00 00 06 00 32 00 35 00 30");
  // The path is stored without the volume root and without a leading slash:
  // /Volumes/DJ/Music/a.mp3 becomes Music/a.mp3. Its 11 characters take 22 bytes, 0x16, and the
  // inner header makes that 30, 0x1E.
  EXPECT_EQ(hex(bytes.substr(338)),
            "6F 74 72 6B 00 00 00 1E 70 74 72 6B 00 00 00 16 00 4D 00 75 00 73 00 69 00 63 00 2F 00 61 00 2E 00 6D "
            "00 70 00 33");
  // A character beyond U+FFFF is a surrogate pair: four bytes.
  const std::string emoji = exports::serato_crate_bytes({track("/a\U0001F600.mp3")}, "/");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00. The path then has 2 + 4 + 8 = 14 bytes, which is the 0x0E of the inner length.
  EXPECT_EQ(hex(emoji.substr(338)),
            "6F 74 72 6B 00 00 00 16 70 74 72 6B 00 00 00 0E 00 61 D8 3D DE 00 00 2E 00 6D 00 70 00 33");
}

TEST(SeratoCrate, VolumeRoots) {
  const std::vector<std::pair<std::string, std::string>> roots{
      {"/Volumes/DJ/Music/a.mp3", "/Volumes/DJ/"}, {"/Volumes/DJ/", "/Volumes/DJ/"}, {"/Users/me/a.mp3", "/"},
      {"c:\\Music\\a.mp3", "C:/"}, {"C:/Music/b.mp3", "C:/"}};
  for (const auto& [path, root] : roots) EXPECT_EQ(exports::_serato_volume_root(path), root) << path;
  // C:a.mp3 names a drive but depends on the current folder of that drive, so it is not absolute.
  // /Volumes/DJ without a slash after it does not yet say what lies on the disk, unlike
  // /Volumes/DJ/ among the accepted ones.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"\\\\nas\\share\\a.mp3", "Serato requiere archivos locales con ruta absoluta."},
      {"C:a.mp3", "Serato requiere archivos locales con ruta absoluta."},
      {"/Volumes/DJ", "Ruta de volumen incompleta."},
      {"Music/a.mp3", "Serato requiere archivos con ruta absoluta."}};
  for (const auto& [path, message] : refused) {
    EXPECT_EQ(error_text<exports::ValueError>([&] { exports::_serato_volume_root(path); }), message) << path;
  }
  EXPECT_EQ(error_text<exports::ValueError>(
                [] { exports::_serato_track_volume({track("/Volumes/DJ/a.mp3"), track("/Users/me/b.mp3")}); }),
            "Para exportar este crate, selecciona canciones de un mismo disco.");
  // An empty set has no disk to derive a root from, and it gets the same answer as a set spread
  // over several.
  EXPECT_EQ(error_text<exports::ValueError>([] { exports::_serato_track_volume({}); }),
            "Para exportar este crate, selecciona canciones de un mismo disco.");
  // On POSIX systems a backslash is part of a file name, which a crate
  // cannot hold apart from a separator; on Windows it is the separator.
  EXPECT_EQ(error_text<exports::ValueError>([] {
              exports::_serato_track_volume({track("/m/a\\b.mp3"), track("/m/c.mp3"), track("/m/d\\e/f.mp3")});
            }),
            "No se exportó el crate: 2 canciones tienen una barra invertida (\\) en su ruta, que Serato lee como "
            "separador de carpetas (por ejemplo /m/a\\b.mp3). Cámbiales el nombre o quítalas del set y vuelve a "
            "exportar.");
  // A name written in Latin-1 has no UTF-16 form; the answer shows it with U+FFFD.
  EXPECT_EQ(error_text<exports::ValueError>([] {
              exports::_serato_track_volume({track("/m/Canci\xf3n.mp3"), track("/m/c.mp3")});
            }),
            "No se exportó el crate: 1 canción tiene letras que no están en UTF-8 en su ruta, que un crate de Serato no "
            "puede guardar (/m/Canci\xef\xbf\xbdn.mp3). Cámbiale el nombre o quítala del set y vuelve a exportar.");
  // Holds until the end of the test. The same backslash that was refused above is now the
  // separator, and the two spellings of the drive count as one disk.
  platform::ScopedOverride win("win32");
  EXPECT_EQ(exports::_serato_track_volume({track("c:\\Music\\a.mp3"), track("C:/Music/b.mp3")}), "C:/");
}

TEST(SeratoCrate, ExportsIntoTheHomeStoreAndCountsMissingTracks) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_bytes(home.file("Music/a.mp3"), "a");
  write_bytes(home.file("Music/b.mp3"), "b");
  const std::vector<Record> tracks{track(home.file("Music/a.mp3").string()), track(home.file("Music/b.mp3").string())};
  // With no tracks and no store on the disk there is nothing to propose. With tracks the path is
  // worked out from their volume, and after the export the same empty call finds the store because
  // it now exists.
  EXPECT_EQ(exports::find_serato_subcrates({}), std::nullopt);
  const auto store = exports::find_serato_subcrates(tracks);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, home.file("Music/_Serato_/Subcrates").string());
  const std::string crate = exports::export_serato_crate(tracks, "Set", *store);
  EXPECT_EQ(crate, (fs::canonical(home.path()) / "Music/_Serato_/Subcrates/Set.crate").string());
  EXPECT_EQ(read_bytes(crate), exports::serato_crate_bytes(tracks, "/"));
  EXPECT_EQ(exports::find_serato_subcrates({}), home.file("Music/_Serato_/Subcrates").string());
  // Tracks gone since the analysis: nothing is written.
  const auto before = hashes(home.path());
  std::vector<Record> gone = tracks;
  // The same missing path is added twice, and the message speaks of 2 songs: entries of the set
  // are counted, not different files.
  gone.push_back(track(home.file("Music/x.mp3").string()));
  gone.push_back(track(home.file("Music/x.mp3").string()));
  EXPECT_EQ(error_text<std::system_error>([&] { exports::export_serato_crate(gone, "Gone", *store); }),
            "No se exportó el crate: 2 canciones ya no están en su ubicación. Vuelve a analizar la carpeta actual.");
  EXPECT_FALSE(fs::exists(home.file("Music/_Serato_/Subcrates/Gone.crate")));
  EXPECT_EQ(error_text<exports::ValueError>(
                [&] { exports::export_serato_crate({track("/Volumes/DJ/a.mp3")}, "X", *store); }),
            "El crate debe guardarse en el mismo disco que sus canciones.");
  expect_preserved(before);
}

// ---- djay crate ------------------------------------------------------------------------------

std::string utf16be(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    // Writes the high byte first and adds no byte order mark, so "[" becomes 00 5B. Tests that
    // need the mark put it in front themselves.
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

struct SeratoFolder {
  // The order of the members matters. env reads home while it is being built, so home has to come
  // first; on destruction HOME is given back before the folder is removed.
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  std::vector<Record> tracks;
  std::string subcrates;
  fs::path order;
  SeratoFolder() {
    // Only the track is created, not _Serato_ or Subcrates, so the first export of a test has to
    // make both folders itself.
    write_bytes(home.file("Music/a.mp3"), "a");
    tracks = {track(home.file("Music/a.mp3").string())};
    subcrates = home.file("Music/_Serato_/Subcrates").string();
    order = home.file("Music/_Serato_/neworder.pref");
  }
};

TEST(DjayCrate, CreatesTheOrderFileAndAppendsEntries) {
  SeratoFolder s;
  const std::string first = exports::export_djay_crate(s.tracks, "Friday", s.subcrates);
  EXPECT_EQ(fs::path(first).filename(), "Friday.crate");
  const std::string golden = utf16be(u"[begin record]\n[crate]Friday\n[end record]\n");
  // The three lines have 15, 14 and 13 characters with their line feeds. That makes 42, at two
  // bytes each 84, and leaves no room for a byte order mark.
  ASSERT_EQ(golden.size(), 84u);
  EXPECT_EQ(read_bytes(s.order), golden);
  EXPECT_EQ(hex(read_bytes(s.order).substr(0, 8)), "00 5B 00 62 00 65 00 67");
  // A numbered crate registers under its numbered name.
  EXPECT_EQ(fs::path(exports::export_djay_crate(s.tracks, "Friday", s.subcrates)).filename(), "Friday_2.crate");
  EXPECT_EQ(read_bytes(s.order), utf16be(u"[begin record]\n[crate]Friday\n[crate]Friday_2\n[end record]\n"));
  EXPECT_EQ(count_prefix(s.home.file("Music/_Serato_"), ".zelto-djay-"), 0);
  // The lock file stays after the export on purpose of the check: it must be present as a plain
  // file, while no temporary order file may be left beside it.
  EXPECT_TRUE(fs::is_regular_file(s.home.file("Music/_Serato_/.zelto-djay-order.lock")));
}

// Every djay export writes its temporary order file under the order lock:
// one found while holding the lock was left by a killed export.
TEST(DjayCrate, RemovesTheTemporaryFileOfAKilledExport) {
  SeratoFolder s;
  const fs::path serato = s.home.file("Music/_Serato_");
  const fs::path left = serato / ".zelto-djay-0123456789abcdef0123456789abcdef.tmp";
  // The name has the exact form of a leftover, but the entry is a link. It must survive, and so
  // must the DJ's file that it points to.
  const fs::path link = serato / ".zelto-djay-ffffffffffffffffffffffffffffffff.tmp";
  write_bytes(left, "half");
  write_bytes(s.home.file("Music/notes.txt"), "the DJ's");
  fs::create_symlink(s.home.file("Music/notes.txt"), link);
  exports::export_djay_crate(s.tracks, "Friday", s.subcrates);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(s.home.file("Music/notes.txt")), "the DJ's");
  EXPECT_EQ(read_bytes(s.order), utf16be(u"[begin record]\n[crate]Friday\n[end record]\n"));
}

// An export killed after its registration, before it removed the record of
// its crate (put back here after the export), leaves a crate that the next
// export keeps. (Killed before the registration: killed_writes_test.cpp.)
TEST(DjayCrate, ARegisteredCrateOfAKilledExportStays) {
  SeratoFolder s;
  const fs::path pending = fs::path(s.subcrates).parent_path() / std::string(exports::DJAY_PENDING_FILE);
  std::string record;
  // The hook runs in the middle of the export, while the record of the crate is on disk, and
  // copies its bytes. The export removes that file before it returns, so this is the moment to get
  // hold of them.
  exports::ScopedDjayOrderHook keep([&] { record = read_bytes(pending); });
  exports::export_djay_crate(s.tracks, "Friday", s.subcrates);
  // An empty record would mean that the hook did not run or found no file, and the rest of the
  // test would then prove nothing. For the same reason the next line makes sure that the file put
  // back below is not simply one left over.
  ASSERT_FALSE(record.empty());
  ASSERT_FALSE(fs::exists(pending));
  write_bytes(pending, record);
  exports::export_djay_crate(s.tracks, "Saturday", s.subcrates);
  EXPECT_TRUE(fs::exists(s.subcrates + "/Friday.crate"));
  EXPECT_EQ(read_bytes(s.order), utf16be(u"[begin record]\n[crate]Friday\n[crate]Saturday\n[end record]\n"));
  EXPECT_FALSE(fs::exists(pending));
}

TEST(DjayCrate, KeepsMarkLineEndsAndEveryEntry) {
  SeratoFolder s;
  // This file has a byte order mark, CR LF line ends and no line end after its last line. The
  // export has to keep all three and place the new entry before [end record], using the line end
  // of the file rather than its own.
  const std::string existing = "\xFE\xFF" + utf16be(u"[begin record]\r\n[crate]Old\r\n[end record]");
  write_bytes(s.order, existing);
  exports::export_djay_crate(s.tracks, "New", s.subcrates);
  EXPECT_EQ(read_bytes(s.order), "\xFE\xFF" + utf16be(u"[begin record]\r\n[crate]Old\r\n[crate]New\r\n[end record]"));
  // An entry already there: the crate is written, the order file is not rewritten.
  write_bytes(s.order, utf16be(u"[begin record]\n[crate]Same\n[end record]\n"));
  const auto before = hashes(s.home.path());
  // There is an entry for Same but no crate file yet, so the crate gets the plain name and needs
  // no second entry. The hashes then show that the bytes of the order file are as before.
  EXPECT_EQ(fs::path(exports::export_djay_crate(s.tracks, "Same", s.subcrates)).filename(), "Same.crate");
  expect_preserved(before);
}

TEST(DjayCrate, AnOrderFileChangedMeanwhileIsLeftToTheOtherProgram) {
  SeratoFolder s;
  write_bytes(s.order, utf16be(u"[begin record]\n[end record]\n"));
  const std::string theirs = utf16be(u"[begin record]\n[crate]Theirs\n[end record]\n");
  // Plays another program that saves the order file after the export has read it and before the
  // export replaces it. The export must notice the difference and give up, or the entry Theirs
  // would be lost.
  exports::ScopedDjayOrderHook other_program([&] { write_bytes(s.order, theirs); });
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, "Mine", s.subcrates); }),
            "Serato cambió sus playlists durante la exportación. Cierra Serato y vuelve a intentarlo.");
  EXPECT_EQ(read_bytes(s.order), theirs);
  // The crate is written before its entry, so giving up also has to take the crate away again;
  // otherwise a list without an entry would remain.
  EXPECT_FALSE(fs::exists(s.subcrates + "/Mine.crate"));
  EXPECT_EQ(count_prefix(s.home.file("Music/_Serato_"), ".zelto-djay-"), 0);
}

TEST(DjayCrate, RefusesNamesAndOrderFilesItCannotKeepIntact) {
  SeratoFolder s;
  write_bytes(s.order, utf16be(u"[begin record]\n[crate]Old\n[end record]\n"));
  const auto before = hashes(s.home.path());
  // Names that the order file would read as two lines, or as sub-folders.
  for (const std::string name : {"A\u2028B", "A\u2029B", "A\u0085B"}) {
    EXPECT_EQ(error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, name, s.subcrates); }),
              exports::MSG_DJAY_NAME_LINE_BREAK);
  }
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, "A%%B", s.subcrates); }),
            "Elige un nombre sin %% para evitar crear subcarpetas en djay Pro.");
  expect_preserved(before);
  // The refusal on the name comes before any folder is made, so not even an empty Subcrates is
  // left behind.
  EXPECT_FALSE(fs::exists(s.subcrates));

  // Each file breaks one rule: an odd number of bytes, an empty line, a second begin line, an
  // entry without its closing bracket, no end line, an empty line after the end, half of a
  // surrogate pair, and one byte above the size limit. The exporter must leave such a file as it
  // is, since rewriting what it cannot read might lose entries.
  const std::vector<std::pair<std::string, std::string>> bad{
      {utf16be(u"[begin record]\n[crate]A\n[end record]\n") + "x", "tiene un formato no compatible"},
      {utf16be(u"[begin record]\n\n[crate]A\n[end record]\n"), "tiene un formato no compatible"},
      {utf16be(u"[begin record]\n[begin record]\n[end record]\n"), "tiene un formato no compatible"},
      {utf16be(u"[begin record]\n[crate\n[end record]\n"), "tiene un formato no compatible"},
      {utf16be(u"[begin record]\n"), "tiene un formato no compatible"},
      {utf16be(u"[begin record]\n[end record]\n\n"), "tiene un formato no compatible"},
      {std::string("\xD8\x00", 2) + utf16be(u"[begin record]\n[end record]\n"), "tiene un formato no compatible"},
      {std::string(exports::MAX_DJAY_ORDER_BYTES + 1, 'a'), "no es un archivo compatible"}};
  for (const auto& [bytes, message] : bad) {
    write_bytes(s.order, bytes);
    const std::string text = error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, "X", s.subcrates); });
    EXPECT_NE(text.find(message), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(s.subcrates + "/X.crate"));
    EXPECT_EQ(read_bytes(s.order), bytes);
  }
  // Exactly at the size limit is accepted.
  std::u16string big = u"[begin record]\n";
  const std::u16string tail = u"[end record]\n";
  while ((big.size() + tail.size()) * 2 + 200 < exports::MAX_DJAY_ORDER_BYTES) big += u"[crate]" + std::u16string(60, u'x') + u"\n";
  big += u"[crate]";
  // Fills the file up to the exact limit, counted in units of two bytes. The loop above adds 68
  // units, 136 bytes, at a time and stops once at most 200 bytes are free, so more than 64 remain.
  // After the 7 units of [crate] and the 1 taken off here for the line feed, the count stays
  // positive and cannot wrap around.
  big += std::u16string((exports::MAX_DJAY_ORDER_BYTES / 2) - big.size() - tail.size() - 1, u'y');
  big += u"\n" + tail;
  ASSERT_EQ(big.size() * 2, exports::MAX_DJAY_ORDER_BYTES);
  write_bytes(s.order, utf16be(big));
  // Calls the reader directly, because an export would also add an entry to a file that is already
  // at the limit.
  EXPECT_NO_THROW(exports::_read_djay_order(s.order.string()));

  // A link or a folder in place of the order file or the lock file.
  fs::remove(s.order);
  fs::create_directory(s.order);
  EXPECT_NE(error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, "X", s.subcrates); })
                .find("no es un archivo compatible"),
            std::string::npos);
  fs::remove(s.order);
  // The lock file is still there from the exports above and has to go first, because creating a
  // link fails where an entry with that name exists.
  fs::remove(s.home.file("Music/_Serato_/.zelto-djay-order.lock"));
  fs::create_directory_symlink(s.home.path(), s.home.file("Music/_Serato_/.zelto-djay-order.lock"));
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::export_djay_crate(s.tracks, "X", s.subcrates); }),
            "El registro de playlists contiene un enlace no permitido.");
  EXPECT_FALSE(fs::exists(s.subcrates + "/X.crate"));
}

// ---- VirtualDJ -----------------------------------------------------------------------------------

TEST(VirtualDjList, LayoutAndFolderChoice) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_bytes(home.file("m/a & \"b\" 'c' \u00e9.mp3"), "12345");
  write_bytes(home.file("m/d.mp3"), "1");
  const std::string a = home.file("m/a & \"b\" 'c' \u00e9.mp3").string();
  const std::string d = home.file("m/d.mp3").string();
  // The first track comes twice, and both entries are kept: idx counts positions in the set, from
  // 0 to 2. The sizes 5 and 1 are the bytes written to the two files above.
  const std::vector<Record> tracks{track(a), track(d), track(a)};
  EXPECT_EQ(exports::find_virtualdj_mylists(tracks), std::nullopt);
  // This folder exists but holds no database, while the one under Documents has a database.xml.
  // The choice must fall on the one with the database.
  fs::create_directories(home.file("Library/Application Support/VirtualDJ"));
  write_bytes(home.file("Documents/VirtualDJ/database.xml"), "<VirtualDJ_Database/>");
  const auto lists = exports::find_virtualdj_mylists(tracks);
  ASSERT_TRUE(lists);
  EXPECT_EQ(*lists, home.file("Documents/VirtualDJ/MyLists").string());
  const std::string written = exports::export_virtualdj_list(tracks, "Warmup", *lists);
  EXPECT_EQ(fs::path(written).filename(), "Warmup.vdjfolder");
  std::string esc = a;
  // The ampersand has to be replaced first, or the one inside &quot; would be escaped a second
  // time. The search goes on behind the inserted text for the same reason: the & of &amp; would
  // otherwise be found again without end. The apostrophe and the é are expected unchanged.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"&", "&amp;"}, {"\"", "&quot;"}}) {
    for (std::size_t at = esc.find(from); at != std::string::npos; at = esc.find(from, at + to.size())) {
      esc.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(read_bytes(written), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n\t"
                                 "<song path=\"" + esc + "\" size=\"5\" idx=\"0\" />\n\t"
                                 "<song path=\"" + d + "\" size=\"1\" idx=\"1\" />\n\t"
                                 "<song path=\"" + esc + "\" size=\"5\" idx=\"2\" />\n</VirtualFolder>\n");
  EXPECT_EQ(fs::path(exports::export_virtualdj_list(tracks, "Warmup", *lists)).filename(), "Warmup_2.vdjfolder");
  // A relative path, a path with a control character and a record without a path all get the same
  // answer.
  for (const Record& bad : {track("rel.mp3"), track(d + "\t"), Record{{"title", "x"}}}) {
    EXPECT_EQ(error_text<exports::ValueError>([&] { exports::find_virtualdj_mylists({bad}); }),
              "VirtualDJ necesita rutas de audio locales y absolutas, sin saltos de línea.");
  }
  EXPECT_EQ(error_text<std::system_error>([&] { exports::find_virtualdj_mylists({track("/nope.mp3")}); }),
            "No existe el audio para VirtualDJ: /nope.mp3");
  EXPECT_EQ(error_text<exports::ValueError>([&] { exports::find_virtualdj_mylists({}); }),
            "No hay canciones para exportar a VirtualDJ.");
  // For a file on a mounted volume the folder lies at the top of that volume. The bare mount point
  // names no file on it, and a path outside /Volumes has no drive folder, so both give no value.
  EXPECT_EQ(exports::_virtualdj_drive_dir("/Volumes/USB/a.mp3", "darwin"), "/Volumes/USB/VirtualDJ");
  EXPECT_EQ(exports::_virtualdj_drive_dir("/Volumes/USB", "darwin"), std::nullopt);
  EXPECT_EQ(exports::_virtualdj_drive_dir("/Users/me/a.mp3", "darwin"), std::nullopt);
  EXPECT_EQ(exports::_virtualdj_drive_dir("D:\\a.mp3", "win32"), "D:\\VirtualDJ");
}

// The XML exports and names that an XML document may or may not hold: the
// VirtualDJ list, whose songs are named by their paths as they are, refuses
// a set it cannot name and writes nothing; the rekordbox XML collection
// names every file by its percent-encoded bytes and shows its title as the
// document holds it. Every file written is read by a strict XML parser.
TEST(XmlExports, NamesTheDocumentCannotHoldAreRefusedOrShown) {
  const struct {
    const char* what;
    std::string name;       // of the file, and its title
    std::string refusal;    // of the VirtualDJ list; empty when it is written
    std::string shown;      // the title as the rekordbox XML shows it
  } rows[] = {
      {"UTF-8", "Canci\u00f3n & \"Co\"", "", "Canci\u00f3n & \"Co\""},
      {"Latin-1", "Canci\xf3n",
       "No se exportó la lista: 1 canción tiene letras que no están en UTF-8 en su ruta, que una lista de VirtualDJ "
       "no puede guardar (%s). Cámbiale el nombre o quítala del set y vuelve a exportar.",
       "Canci\xef\xbf\xbdn"},
      {"U+FFFF", "Canci\xef\xbf\xbfn",
       "No se exportó la lista: 1 canción tiene caracteres que XML no admite en su ruta, que una lista de VirtualDJ "
       "no puede guardar (%s). Cámbiale el nombre o quítala del set y vuelve a exportar.",
       "Canci\xef\xbf\xbdn"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    write_bytes(home.file("Documents/VirtualDJ/database.xml"), "<VirtualDJ_Database/>");
    const std::string odd = home.file("m/" + r.name + ".mp3").string();
    const std::string plain = home.file("m/plain.mp3").string();
    write_bytes(odd, "123");
    write_bytes(plain, "1");
    const std::vector<Record> tracks{track(plain), track(odd, r.name)};
    // Asked with the plain track alone, because the search itself refuses a set with a name it
    // cannot write, as the check further down shows.
    const auto lists = exports::find_virtualdj_mylists({track(plain)});
    ASSERT_TRUE(lists);
    if (r.refusal.empty()) {
      const std::string written = exports::export_virtualdj_list(tracks, "Set", *lists);
      EXPECT_EQ(playlist_readers::read_vdjfolder(read_bytes(written)), (std::vector<std::string>{plain, odd}));
    } else {
      const auto before = hashes(home.path());
      std::string message = r.refusal;
      // The temporary folder differs from run to run, so the row holds %s and the path is put in
      // here. It goes through shown_text because the message shows the unreadable bytes in their
      // replaced form.
      message.replace(message.find("%s"), 2, textfmt::shown_text(odd));
      EXPECT_EQ(error_text<exports::ValueError>([&] { exports::export_virtualdj_list(tracks, "Set", *lists); }),
                message);
      EXPECT_EQ(error_text<exports::ValueError>([&] { exports::find_virtualdj_mylists(tracks); }), message);
      // Comparing the whole maps is stricter than expect_preserved: a new file anywhere below the
      // home folder would fail it too.
      EXPECT_EQ(hashes(home.path()), before);
      EXPECT_FALSE(fs::exists(*lists));
    }
    const std::string xml = read_bytes(exports::export_rekordbox_xml(tracks, home.path().string(), "Set"));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // pugixml accepts some documents that are not well formed, so its success on the line above is
    // not enough; this reader makes the strict check.
    EXPECT_NO_THROW(playlist_readers::require_well_formed_xml(xml));
    const pugi::xml_node second = doc.document_element().child("COLLECTION").first_child().next_sibling();
    EXPECT_EQ(std::string(second.attribute("Name").value()), r.shown);
    // The title may be shown with a replacement character, but the location must still lead to the
    // file. It is therefore compared with the one made from the original bytes of the path.
    EXPECT_EQ(std::string(second.attribute("Location").value()), exports::rekordbox_location(odd));
  }
}

// djay Pro names each track by a file URI, percent-encoded: the location of
// a file named in Latin-1 holds its bytes (%F3), and the library's playlist
// writer finds the set's track of exactly those bytes there, as it finds a
// name in UTF-8; a location of other bytes is another file.
TEST(DjayPlaylist, LocationsAreMatchedByTheBytesTheyPercentEncode) {
  TempDir dir;
  const auto lib = djay_library_fixtures::make_library(dir.file("lib"), 3, 1);
  // Both names read as Canción, once with the single byte F3 and once with the pair C3 B3.
  // Matching on decoded or tidied text could mix them up; matching on bytes keeps them two files.
  djay_library_fixtures::relocate(lib.db, lib.media_uuids[0], "file:///music/Canci%F3n.mp3");
  djay_library_fixtures::relocate(lib.db, lib.media_uuids[1], "file:///music/Canci%C3%B3n.mp3");
  djay_listwright::WriteOptions o;
  // Answers for the running check, so that the result does not depend on what is open on the
  // machine.
  o.is_djay_running = [] { return std::optional<bool>(false); };
  o.backup_root = dir.file("backups").string();
  const auto r = djay_listwright::write_djay_playlist(
      lib.db, "Set", {"/music/Canci\xf3n.mp3", "/music/Canci\u00f3n.mp3", "/music/Canci\xe9n.mp3"}, o);
  EXPECT_EQ(r.tracks_written, 2);
  // The byte E9 is in none of the locations, so this path is reported as skipped, while the other
  // two are written.
  EXPECT_EQ(r.tracks_skipped, std::vector<std::string>{"/music/Canci\xe9n.mp3"});
}

// ---- Permissions -----------------------------------------------------------------------------

// What is made for the DJ has the permissions of the process's own mask
// (the DJ's, as the desktop program passes it to its engine by inheritance),
// the folders made for it too, whatever the mask variable of the desktop
// program's restart says; Serato's order file keeps the permissions it has;
// the export's own lock stays owner-only.
TEST(ExportPermissions, WhatIsMadeForTheDjHasTheDjsPermissions) {
  // New files start from 0666 and folders from 0777. The mask 077 leaves 0600 and 0700, and 027
  // leaves 0640 and 0750. In the first row the variable says 0022, which would give 0644, so a
  // writer that followed it would fail.
  const struct {
    mode_t process;
    std::optional<std::string> variable;
    int file, folder;
  } rows[] = {{077, "0022", 0600, 0700}, {027, std::nullopt, 0640, 0750}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.variable.value_or("command line"));
    dj_mask_test::ScopedMasks masks(r.process, r.variable);
    SeratoFolder s;
    const std::string m3u8 = exports::_write_export_bytes(s.home.path().string(), "Set", ".m3u8", "#EXTM3U\n");
    EXPECT_EQ(dj_mask_test::mode_of(m3u8), r.file);
    const std::string crate = exports::export_djay_crate(s.tracks, "Friday", s.subcrates);
    EXPECT_EQ(dj_mask_test::mode_of(crate), r.file);
    EXPECT_EQ(dj_mask_test::mode_of(s.home.file("Music/_Serato_").string()), r.folder);
    EXPECT_EQ(dj_mask_test::mode_of(s.subcrates), r.folder);
    EXPECT_EQ(dj_mask_test::mode_of(s.order.string()), r.file);
    EXPECT_EQ(dj_mask_test::mode_of(s.home.file("Music/_Serato_/.zelto-djay-order.lock").string()), 0600);
    // Neither mask would produce 0604, so finding it after the next export means it was carried
    // over from the old file. The content check below proves that the file really was rewritten
    // and not just left alone.
    fs::permissions(s.order, fs::perms(0604));
    exports::export_djay_crate(s.tracks, "Friday", s.subcrates);
    EXPECT_EQ(read_bytes(s.order), utf16be(u"[begin record]\n[crate]Friday\n[crate]Friday_2\n[end record]\n"));
    EXPECT_EQ(dj_mask_test::mode_of(s.order.string()), 0604);
  }
}

// ---- Playlist hand-offs -----------------------------------------------------------------------------

TEST(PlaylistHandoff, MergesSkippedTracksInSetOrder) {
  std::vector<std::string> offered;
  // Starts from the shipped table and exchanges two entries, so the others keep working as they do
  // outside the tests. The table is a local copy that takes effect only once it is installed by
  // the scoped object.
  exports::PlaylistWriters writers = exports::default_playlist_writers();
  writers.discover_rekordbox_store = [] { return std::optional<std::string>("/lib/master.db"); };
  writers.write_rekordbox_playlist = [&](const std::string& db, const std::string& name,
                                         const std::vector<std::string>& paths) {
    EXPECT_EQ(db, "/lib/master.db");
    EXPECT_EQ(name, "Set");
    offered = paths;
    return Record{{"name", "Set (2)"}, {"playlist_id", 7}, {"tracks_written", 1},
                  {"tracks_skipped", {"/m/b.mp3", "/m/f.mp3"}}, {"backup_dir", "/lib/backup"}};
  };
  exports::ScopedPlaylistWriters scoped(writers);
  // Three records have an absolute path and are offered to the writer. The others are skipped
  // before that: one without a path, one that is no object and one with a relative path.
  const std::vector<Record> tracks{Record{{"path", "/m/a.mp3"}}, Record{{"path", "/m/b.mp3"}},
                                   Record{{"title", "Intro"}},   Record("not a record"),
                                   Record{{"path", "x.mp3"}},    Record{{"path", "/m/f.mp3"}}};
  const auto [store, record] = exports::export_rekordbox_playlist(tracks, "Set");
  EXPECT_EQ(store, "/lib/master.db");
  EXPECT_EQ(offered, (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/f.mp3"}));
  // Joins the tracks never offered with those the writer skipped, b and f, in the order of the set
  // rather than one group after the other. A track without a path appears under its title, and the
  // entry that is no record as an empty text.
  EXPECT_EQ(record["tracks_skipped"], Record({"/m/b.mp3", "Intro", "", "x.mp3", "/m/f.mp3"}));
  EXPECT_EQ(record["name"], "Set (2)");
  EXPECT_EQ(record["backup_dir"], "/lib/backup");
}

// A write the writer committed but could not check afterwards reaches the
// export's answer as written, with the warning that says so.
TEST(PlaylistHandoff, AWriteThatCouldNotBeCheckedIsPassedOnWithAWarning) {
  djay_listwright::WriteResult djay;
  djay.name = "Set";
  djay.tracks_written = 1;
  djay.backup_dir = "/lib/backup";
  rekordbox_listwright::WriteResult rekordbox;
  rekordbox.name = "Set";
  rekordbox.tracks_written = 1;
  rekordbox.backup_dir = "/lib/backup";
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "verified" : "not verified");
    djay.verified = rekordbox.verified = verified;
    exports::PlaylistWriters writers = exports::default_playlist_writers();
    writers.discover_djay_store = [] { return std::optional<std::string>("/lib/MediaLibrary.db"); };
    writers.discover_rekordbox_store = [] { return std::optional<std::string>("/lib/master.db"); };
    // The result goes through the writer's own to_json, so the test also covers that the verified
    // flag has the form in which the exporter looks for it.
    writers.write_djay_playlist = [&](const auto&, const auto&, const auto&) { return djay.to_json(); };
    writers.write_rekordbox_playlist = [&](const auto&, const auto&, const auto&) { return rekordbox.to_json(); };
    exports::ScopedPlaylistWriters scoped(writers);
    std::vector<std::string> warnings;
    exports::ScopedWarningSink sink([&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(exports::export_djay_playlist({track("/m/a.mp3")}, "Set").second["name"], "Set");
    EXPECT_EQ(exports::export_rekordbox_playlist({track("/m/a.mp3")}, "Set").second["name"], "Set");
    const std::vector<std::string> said = {std::string(exports::MSG_DJAY_UNVERIFIED),
                                           std::string(exports::MSG_REKORDBOX_UNVERIFIED)};
    // The order follows the two exports above, djay first. A verified write must produce no
    // warning at all.
    EXPECT_EQ(warnings, verified ? std::vector<std::string>{} : said);
  }
}

TEST(PlaylistHandoff, RefusalsComeBeforeTheWriter) {
  bool called = false;
  exports::PlaylistWriters writers = exports::default_playlist_writers();
  writers.discover_djay_store = [] { return std::optional<std::string>(); };
  writers.write_djay_playlist = [&](const auto&, const auto&, const auto&) {
    called = true;
    return Record::object();
  };
  {
    exports::ScopedPlaylistWriters scoped(writers);
    // There is no library either, but the answer concerns the name, so the name is checked before
    // the library is looked for.
    EXPECT_EQ(error_text<exports::ValueError>([] { exports::export_djay_playlist({track("/m/a.mp3")}, "a/b"); }),
              exports::MSG_INVALID_NAME);
    // The only track has a relative path that could not be offered, yet the missing library is
    // reported first.
    EXPECT_EQ(error_text<exports::ValueError>([] { exports::export_djay_playlist({track("rel.mp3")}, "S"); }),
              exports::MSG_NO_DJAY_LIBRARY);
    try {
      // The library is named by the caller this time, so the search that finds nothing is not what
      // decides. What remains is a set without one usable path, and that is refused before the
      // writer is called.
      exports::export_djay_playlist({track("rel.mp3")}, "S", std::string("/lib/MediaLibrary.db"));
      ADD_FAILURE() << "no error";
    } catch (const exports::ValueError& e) {
      EXPECT_EQ(e.public_code(), "no_known_tracks");
      EXPECT_EQ(e.what(), exports::MSG_DJAY_NO_KNOWN_TRACKS);
    }
  }
  EXPECT_FALSE(called);
  // The shipped table hands off to the djay writer itself (its own tests
  // cover the write): a library that is not there is refused by it.
  exports::PlaylistWriters shipped = exports::default_playlist_writers();
  shipped.discover_djay_store = [] { return std::optional<std::string>("/nonexistent/MediaLibrary.db"); };
  exports::ScopedPlaylistWriters scoped(shipped);
  try {
    exports::export_djay_playlist({track("/m/a.mp3")}, "S");
    ADD_FAILURE() << "no error";
  } catch (const exports::ValueError& e) {
    // Either code is a refusal made by the writer; the test does not fix which of its checks comes
    // first for a library that does not exist.
    EXPECT_TRUE(e.public_code() == "library_busy" || e.public_code() == "djay_check_failed") << e.public_code();
  }
}

// ---- Utilities ---------------------------------------------------------------------------------------

std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  // format_raw adds no white space of its own, so every line break and indent in the text comes
  // from nodes of the document. That makes the layout written by indent_xml visible to the tests.
  doc.document_element().print(out, "", pugi::format_raw);
  return out.str();
}

TEST(IndentXml, LaysOutElementsAndKeepsContent) {
  pugi::xml_document doc;
  doc.load_string("<a><b/><c>t</c></a>");
  exports::indent_xml(doc.document_element());
  EXPECT_EQ(serialise(doc), "<a>\n  <b/>\n  <c>t</c>\n</a>");
  // The second pass meets the white space that the first one inserted. It has to replace it rather
  // than add to it, or each saving would push the lines further apart.
  exports::indent_xml(doc.document_element());  // a second pass changes nothing
  EXPECT_EQ(serialise(doc), "<a>\n  <b/>\n  <c>t</c>\n</a>");

  pugi::xml_document deep;
  deep.load_string("<a><b><c/></b></a>");
  exports::indent_xml(deep.document_element());
  EXPECT_EQ(serialise(deep), "<a>\n  <b>\n    <c/>\n  </b>\n</a>");

  pugi::xml_document mixed;
  // By default pugixml drops text made only of white space. The extra flag keeps the tab and space
  // before the closing tag, so the test can show that they are replaced by a line feed. The texts
  // Hello and x are content: nothing is inserted next to them, since that would change what the
  // element says.
  mixed.load_string("<a>Hello<b/> x <c/>\t </a>", pugi::parse_default | pugi::parse_ws_pcdata);
  exports::indent_xml(mixed.document_element());
  EXPECT_EQ(serialise(mixed), "<a>Hello<b/> x <c/>\n</a>");
}

}  // namespace
