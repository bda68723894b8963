#include "sets/dedup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using nlohmann::ordered_json;

std::vector<ordered_json> tracks_of(const char* json_array) {
  std::vector<ordered_json> out;
  for (const auto& t : ordered_json::parse(json_array)) out.push_back(t);
  return out;
}

std::vector<std::string> titles(const std::vector<ordered_json>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.at("title").get<std::string>());
  return out;
}

TEST(CleanTitle, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Numbering, tempo/key prefixes, variant words, copy marks, suffixes.
      {"01 - My Song (Extended Mix)", "my song"},
      {"128 - 8A - My Song", "my song"},
      {"My Song - Radio Edit", "my song"},
      {"My Song copy 2", "my song"},
      {"My Song copy", "my song"},
      {"My Song (Club Mix)-1", "my song"},
      {"My Song [VIP] _12", "my song"},
      {"My Song + 16", "my song"},
      {"1. My Song", "my song"},
      {"12 – 3b – My Song", "my song"},
      // Word order does not matter.
      {"Tender Night Sky", "night sky tender"},
      {"Sky Night Tender", "night sky tender"},
      // Nothing left.
      {"Extended Mix", ""},
      {"Intro", ""},
      {"   \t ", ""},
      {"", ""},
      // Separators inside words; "feat" between full stops is a whole word.
      {"Song_Name.Feat.Other", "name other song"},
      // The track number needs white space after its separator.
      {"01-Song", "01 song"},
      // The en dash is not a separator of the last step.
      {"Song – Radio Edit", "song –"},
      // Unclosed brackets stay; a copy mark after a lone parenthesis goes.
      {"Song (live", "( song"},
      {"Song)-12", "song)"},
      // Mixed brackets close each other; non-greedy.
      {"A (x] B {y) C", "a b c"},
      // Tempo in the title: two or three digits only.
      {"Song 128 BPM", "song"},
      {"Song bpm128", "song"},
      {"Song 1234 bpm", "1234 bpm song"},
      {"Opening Show Theme", "theme"},
      {"Open  Show", ""},
      // Whole words only.
      {"Remixes", "remixes"},
      {"Dancin Dancing", "dancin dancing"},
      // Unicode: full lower-casing, Unicode white space and digits.
      {"ÉTÉ\u00a0Straße", "straße été"},
      {"Ｓong\u3000One", "one ｓong"},
      {"٠١ - Song", "song"},
      {"CAFÉ Mix", "café"},
      {"ΟΔΟΣ", "οδος"},
  };
  for (const auto& [title, key] : cases) {
    EXPECT_EQ(dedup::clean_title_for_dedup(title), key) << title;
  }
}

TEST(CleanTitle, LongAndHostileTitlesStillNormalise) {
  const std::string brackets(20000, '(');
  EXPECT_EQ(dedup::clean_title_for_dedup(brackets + "Song"), brackets + "song");
}

// A title named after a file written in another encoding (Latin-1) keeps
// its bytes: two names that differ in one such byte are two keys, and the
// rules work around such bytes as around any other character.
TEST(CleanTitle, BytesThatAreNotUtf8AreKeptAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xe9", "a\xe9"},
      {"a\xe8", "a\xe8"},
      {"Bad\xff Byte", "bad\xff byte"},
      {"01 - Canci\xf3n (Extended Mix)", "canci\xf3n"},
      {"\xc9T\xc9 Radio Edit", "\xc9t\xc9"},  // a byte has no case
      {"Zz \xe9 Aa", "aa zz \xe9"},
      // The code points that carry such bytes, and the mark, stay themselves.
      {"a\U0010FF69", "a\U0010FF69"},
      {"A\U0010FFFD\U0010FF00\xe9", "a\U0010FFFD\U0010FF00\xe9"},
      {"\U0010FFFD", "\U0010FFFD"},
  };
  for (const auto& [title, key] : cases) {
    EXPECT_EQ(dedup::clean_title_for_dedup(title), key) << textfmt::shown_text(title);
  }
}

TEST(SequenceRatio, GestaltRatio) {
  struct Case {
    std::u32string a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {U"", U"", 1.0},
      {U"abc", U"", 0.0},
      {U"abc", U"abd", 4.0 / 6.0},
      {U"tango", U"tanga", 0.8},
      {U"abcdf", U"abcde", 0.8},
      {U"abcee", U"abcdg", 0.6},
      {U"one", U"two", 1.0 / 3.0},
      {U"midnight", U"midnigth", 0.875},
      // Longest block first ("xab"); nothing is left on either side of it.
      {U"xab_ba", U"ba_xab", 0.5},
      // Blocks on both sides of the longest one count too.
      {U"ab-cdef-gh", U"ab+cdef+gh", 2.0 * 8 / 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedup::sequence_ratio(c.a, c.b), c.want);
  }
}

TEST(SequenceRatio, LongSecondTextIgnoresFrequentCodePoints) {
  auto repeat = [](std::u32string_view s, int n) {
    std::u32string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // b has 213 code points: 'x' and 'y' are too frequent to seed a block, so
  // only "abc" is found (2*3/426), although far more is in common.
  const std::u32string a = repeat(U"x", 150) + U"abc" + repeat(U"y", 60);
  const std::u32string b = repeat(U"y", 60) + U"abc" + repeat(U"x", 150);
  EXPECT_EQ(dedup::sequence_ratio(a, b), 2.0 * 3 / 426);
  // With 199 code points every code point counts.
  const std::u32string a199 = repeat(U"x", 150) + U"abc" + repeat(U"y", 46);
  const std::u32string b199 = repeat(U"y", 46) + U"abc" + repeat(U"x", 150);
  EXPECT_EQ(dedup::sequence_ratio(a199, b199), 2.0 * 150 / 398);
  // Equal long texts: no block is found, the empty block at the start grows
  // over the whole text.
  const std::u32string ab = repeat(U"ab", 100);
  EXPECT_EQ(dedup::sequence_ratio(ab, ab), 1.0);
  // A block of one rare code point grows no further, and nothing is left on
  // either side of it.
  EXPECT_EQ(dedup::sequence_ratio(U"q" + ab, ab + U"q"), 2.0 / 402);
}

TEST(FuzzySimilarity, LargerOfJaccardAndRatio) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  const std::vector<Case> cases = {
      {"abc", "abd", 4.0 / 6.0},
      {"a b c", "a b d", 0.8},  // one-letter words never enter the word sets
      {"tango", "tanga", 0.8},
      {"azul tango", "azul tanga", 0.9},
      {"my song", "my song", 1.0},
      {"", "", 0.0},
      {"song", "", 0.0},
      // Jaccard 2/3 wins over the ratio of the whole keys.
      {"alpha beta", "alpha beta zzzzzzzzzzzzzzzzzzzz", 2.0 / 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedup::_fuzzy_similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(TypoVariant, PairsDifferingWordsGreedily) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"midnight runner", "midnigth runner", true},
      {"midnigth runner", "midnight runnr", true},
      {"coast golden", "2 coast golden", false},  // word counts differ
      {"rain summer", "rains summer", false},     // prefix
      {"love one", "love two", false},            // ratio 1/3
      {"abc song2", "abc song3", false},          // digits
      {"abc song²", "abc songx", false},          // superscript digit
      {"tango", "tanga", true},                   // exactly the threshold
      {"abcdf abcee", "abcde abcdg", false},      // greedy, not revised
      {"my song", "my song", true},               // nothing differs
      {"runner runner", "runner runnr", true},    // surplus of a repeated word
      {"runner runner", "runnr runnr", true},
      {"runner runner", "runnr zzzzzz", false},   // one partner per word
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedup::_is_typo_variant(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(TypoVariant, WordTest) {
  EXPECT_TRUE(dedup::typo("runner", "runnr"));
  EXPECT_FALSE(dedup::typo("remix", "remixes"));
  EXPECT_FALSE(dedup::typo("dancing", "dancin"));
  EXPECT_FALSE(dedup::typo("song", "song"));
  EXPECT_FALSE(dedup::typo("tr3ck", "track"));
  EXPECT_FALSE(dedup::typo("trac٣", "track"));  // Arabic-Indic digit
  EXPECT_FALSE(dedup::typo("abcee", "abcdg"));
}

// Names in another encoding that differ in one byte are two titles, as the
// same names in UTF-8 are; one name so written twice is one title.
TEST(Deduplicate, NamesThatDifferInOneByteAreTwoTitles) {
  const auto track = [](const std::string& name, double bpm) {
    return ordered_json{{"path", "/m/" + name + ".mp3"}, {"title", name}, {"bpm", bpm}};
  };
  const struct {
    const char* what;
    std::vector<ordered_json> tracks;
    std::size_t kept;
  } rows[] = {
      {"Latin-1", {track("a\xe9", 120), track("a\xe8", 126)}, 2},
      {"UTF-8", {track("a\u00e9", 120), track("a\u00e8", 126)}, 2},
      {"Latin-1 twice", {track("a\xe9", 120), track("A\xe9 (Radio Edit)", 126)}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto d = dedup::deduplicate(r.tracks);
    EXPECT_EQ(d.selected.size(), r.kept);
    EXPECT_EQ(d.groups_info.size(), r.tracks.size() - r.kept);
    for (const auto& g : d.groups_info) {
      EXPECT_EQ(g.canonical_title, "a\xe9");
    }
  }
}

TEST(Deduplicate, EmptyList) {
  const auto r = dedup::deduplicate({});
  EXPECT_TRUE(r.selected.empty());
  EXPECT_TRUE(r.groups_info.empty());
  EXPECT_EQ(r.groups_info_json(), ordered_json::array());
}

TEST(Deduplicate, ExtendedVersionWinsAndGroupsFollowKeys) {
  const auto tracks = tracks_of(R"J([
    {"path": "/m/a.mp3", "title": "My Song (Extended Mix)", "bpm": 128.0, "camelot": "8A", "energy": 7, "is_extended": true},
    {"path": "/m/b.mp3", "title": "My Song - Radio Edit", "bpm": 127.5, "camelot": "8A", "energy": 8, "is_extended": false},
    {"path": "/m/c.mp3", "title": "Other Tune", "bpm": 100},
    {"path": "/m/d.mp3", "title": "My Song", "bpm": 64}
  ])J");
  std::vector<std::string> logged;
  const auto r = dedup::deduplicate(tracks, [&](const std::string& s) { logged.push_back(s); });
  ASSERT_EQ(r.selected.size(), 3u);
  EXPECT_EQ(r.selected[0], tracks[0]);
  EXPECT_EQ(r.selected[1], tracks[3]);
  EXPECT_EQ(r.selected[2], tracks[2]);
  ASSERT_EQ(r.groups_info.size(), 1u);
  const auto& g = r.groups_info[0];
  EXPECT_EQ(g.group_id, 1);
  EXPECT_EQ(g.canonical_title, "my song");
  EXPECT_EQ(g.chosen_path, "/m/a.mp3");

  const auto want = ordered_json::parse(R"J({"group_id": 1, "canonical_title": "my song", "chosen_path": "/m/a.mp3",
    "variants": [
      {"path": "/m/a.mp3", "title": "My Song (Extended Mix)", "bpm": 128.0, "camelot": "8A", "energy": 7,
       "is_extended": true, "key": "", "is_chosen": true},
      {"path": "/m/b.mp3", "title": "My Song - Radio Edit", "bpm": 127.5, "camelot": "8A", "energy": 8,
       "is_extended": false, "key": "", "is_chosen": false}]})J");
  EXPECT_EQ(textfmt::dump_json(g.to_json()), textfmt::dump_json(want));

  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "  ✂ 'My Song (Extended Mix)'  [128.0 BPM · 8A]\n"
            "     ↳ eliminé: My Song - Radio Edit\n");
}

TEST(Deduplicate, BpmSubgroupsAreFirstFit) {
  const auto tracks = tracks_of(R"J([
    {"title": "X Y", "bpm": 120, "path": "a"}, {"title": "X Y", "bpm": 131, "path": "b"},
    {"title": "X Y", "bpm": 109, "path": "c"}, {"title": "X Y", "bpm": 140, "path": "d"}])J");
  const auto r = dedup::deduplicate(tracks);
  ASSERT_EQ(r.selected.size(), 2u);
  EXPECT_EQ(r.selected[0].at("path"), "b");  // nearest 128 among 120, 131, 109
  EXPECT_EQ(r.selected[1].at("path"), "d");
  ASSERT_EQ(r.groups_info.size(), 1u);
  std::vector<std::string> order;
  for (const auto& v : r.groups_info[0].variants) order.push_back(v.at("path"));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Deduplicate, TypoChainsMergeThroughPassingPairs) {
  const auto tracks = tracks_of(R"J([
    {"title": "Midnight Runner", "bpm": 100}, {"title": "Unrelated", "bpm": 100},
    {"title": "Midnigth Runner", "bpm": 110}, {"title": "Midnight Runnr", "bpm": 120}])J");
  const auto r = dedup::deduplicate(tracks);
  ASSERT_EQ(r.groups_info.size(), 1u);
  EXPECT_EQ(r.groups_info[0].canonical_title, "midnight runner");
  EXPECT_EQ(r.groups_info[0].variants.size(), 3u);
  // Without the middle track the ends are 20 BPM apart and stay separate.
  const auto r2 = dedup::deduplicate({tracks[0], tracks[3]});
  EXPECT_TRUE(r2.groups_info.empty());
  EXPECT_EQ(r2.selected.size(), 2u);
}

TEST(Deduplicate, FuzzyPassNeedsTypoAndSimilarity) {
  // "tango"/"tanga" pass the typo test but not the similarity; with a shared
  // word the similarity reaches 0.9. Keys are never compared beyond the BPM
  // tolerance, and musical keys never.
  const auto tracks = tracks_of(R"J([
    {"title": "Tango", "bpm": 120}, {"title": "Tanga", "bpm": 120},
    {"title": "Azul Tango", "bpm": 120, "camelot": "1A"}, {"title": "Azul Tanga", "bpm": 108, "camelot": "7B"},
    {"title": "Rojo Tango", "bpm": 120}, {"title": "Rojo Tanga", "bpm": 132.5}])J");
  const auto r = dedup::deduplicate(tracks);
  EXPECT_EQ(titles(r.selected), (std::vector<std::string>{"Tango", "Tanga", "Azul Tango", "Rojo Tango", "Rojo Tanga"}));
  ASSERT_EQ(r.groups_info.size(), 1u);
  EXPECT_EQ(r.groups_info[0].canonical_title, "azul tango");
}

TEST(Deduplicate, EmptyKeysGroupOnlyByTheExactPass) {
  const auto tracks = tracks_of(R"J([
    {"title": "Intro", "path": "i"}, {"title": "Outro", "bpm": 10, "path": "o"},
    {"title": "Extended Mix", "bpm": 128, "path": "e"}])J");
  const auto r = dedup::deduplicate(tracks);
  ASSERT_EQ(r.groups_info.size(), 1u);
  const auto& g = r.groups_info[0];
  EXPECT_EQ(g.canonical_title, "");
  // A missing BPM counts as 128 for the winner order.
  EXPECT_EQ(g.chosen_path, "i");
  EXPECT_EQ(titles(r.selected), (std::vector<std::string>{"Intro", "Extended Mix"}));
  // The variant of a track without a field carries its default, appended.
  const auto want = ordered_json::parse(R"J({"title": "Intro", "path": "i", "bpm": 0, "camelot": "??", "key": "",
    "energy": 5.0, "is_extended": false, "is_chosen": true})J");
  EXPECT_EQ(textfmt::dump_json(g.variants[0]), textfmt::dump_json(want));
}

TEST(Deduplicate, WinnerOrderAndChosenMarks) {
  // Equal on all three: the first in group order wins. Variants sharing the
  // winner's path are chosen too; without paths every variant is chosen.
  const auto same = tracks_of(R"J([
    {"title": "A Song", "bpm": 126, "energy": 6, "path": "p1"},
    {"title": "A Song", "bpm": 130, "energy": 6, "path": "p2"},
    {"title": "A Song", "bpm": 126, "energy": 6, "path": "p1"}])J");
  auto r = dedup::deduplicate(same);
  ASSERT_EQ(r.groups_info.size(), 1u);
  std::vector<bool> chosen;
  for (const auto& v : r.groups_info[0].variants) chosen.push_back(v.at("is_chosen").get<bool>());
  EXPECT_EQ(r.groups_info[0].variants[0].at("bpm"), 126);
  EXPECT_EQ(r.groups_info[0].variants[0].at("path"), "p1");
  EXPECT_EQ(chosen, (std::vector<bool>{true, false, true}));

  const auto no_paths = tracks_of(R"J([{"title": "B Song"}, {"title": "B Song", "energy": "7"}])J");
  r = dedup::deduplicate(no_paths);
  ASSERT_EQ(r.groups_info.size(), 1u);
  EXPECT_EQ(r.groups_info[0].variants[0].at("energy"), "7");  // numeric text read as 7
  EXPECT_EQ(r.groups_info[0].variants[1].at("energy"), 5.0);  // but ranked as 0
  EXPECT_TRUE(r.groups_info[0].variants[1].at("is_chosen").get<bool>());
  EXPECT_EQ(r.groups_info[0].chosen_path, "");

  // is_extended from texts and reals; a present null keeps its place.
  const auto mixed = tracks_of(R"J([
    {"title": "C Song", "energy": 9, "is_extended": "0", "key": null},
    {"title": "C Song", "energy": 1, "is_extended": 1.9, "key": "Am"}])J");
  r = dedup::deduplicate(mixed);
  EXPECT_EQ(r.selected[0].at("key"), "Am");
  EXPECT_TRUE(r.groups_info[0].variants[1].at("key").is_null());
  EXPECT_EQ(r.groups_info[0].variants[1].at("is_extended"), "0");
}

TEST(Deduplicate, PathsThatLeadToOneFileAreOneTrack) {
  // Titles taken from the file names differ, so only the file itself tells
  // that these paths are one track.
  namespace fs = std::filesystem;
  audio_fixtures::TempDir dir;
  audio_fixtures::write_file(dir.file("Sol Rojo - Amanecer.wav"), "audio");
  audio_fixtures::write_file(dir.file("Otra.wav"), "other audio");
  fs::create_symlink(dir.file("Sol Rojo - Amanecer.wav"), dir.file("Enlace.wav"));
  fs::create_symlink("Sol Rojo - Amanecer.wav", dir.file("Relativo.wav"));
  fs::create_symlink(dir.file("Enlace.wav"), dir.file("Enlace del enlace.wav"));
  fs::create_symlink(dir.file("Borrado.wav"), dir.file("Roto.wav"));
  fs::create_symlink(dir.file("Borrado.wav"), dir.file("Roto otra vez.wav"));
  audio_fixtures::write_file(dir.file("Lejos.wav"), "far audio");
  audio_fixtures::write_file(dir.file("Sun (Radio Edit).wav"), "radio edit");
  audio_fixtures::write_file(dir.file("Sun (Club Mix).wav"), "club mix");
  fs::create_symlink(dir.file("Lejos.wav"), dir.file("Sun.wav"));
  fs::create_symlink(dir.file("Sun (Radio Edit).wav"), dir.file("Sun (Edit).wav"));
  auto track = [&](const std::string& name, double bpm, double energy, std::string title = "") {
    ordered_json t = ordered_json::object();
    t["title"] = title.empty() ? fs::path(name).stem().string() : title;
    t["path"] = dir.file(name).string();
    t["bpm"] = bpm;
    t["energy"] = energy;
    return t;
  };
  auto paths = [](const std::vector<ordered_json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(fs::path(r.at("path").get<std::string>()).filename().string());
    return out;
  };

  struct Case {
    const char* what;
    std::vector<ordered_json> tracks;
    std::vector<std::string> selected;
    std::vector<std::string> variants;  // of the one group, winner first; none when empty
    std::vector<bool> name_their_file;  // by variant: one file with another variant, named by `file_id`
  };
  const std::vector<Case> cases = {
      {"a link before its target: equal on the winner order, the file's own path stays",
       {track("Enlace.wav", 124, 6), track("Otra.wav", 124, 6), track("Sol Rojo - Amanecer.wav", 124, 6)},
       {"Sol Rojo - Amanecer.wav", "Otra.wav"}, {"Sol Rojo - Amanecer.wav", "Enlace.wav"}, {true, true}},
      {"a link after its target: the same file's own path stays",
       {track("Sol Rojo - Amanecer.wav", 124, 6), track("Enlace.wav", 124, 6)},
       {"Sol Rojo - Amanecer.wav"}, {"Sol Rojo - Amanecer.wav", "Enlace.wav"}, {true, true}},
      {"the winner order holds across one file's paths (higher energy first)",
       {track("Enlace.wav", 124, 6), track("Sol Rojo - Amanecer.wav", 124, 7)},
       {"Sol Rojo - Amanecer.wav"}, {"Sol Rojo - Amanecer.wav", "Enlace.wav"}, {true, true}},
      {"two links (one relative) to one file, without the file itself",
       {track("Enlace.wav", 124, 6), track("Relativo.wav", 124, 6)}, {"Enlace.wav"}, {"Enlace.wav", "Relativo.wav"},
       {true, true}},
      {"a link to a link, with tempos too far apart for one song by title",
       {track("Sol Rojo - Amanecer.wav", 120, 6), track("Enlace del enlace.wav", 150, 6)},
       {"Sol Rojo - Amanecer.wav"}, {"Sol Rojo - Amanecer.wav", "Enlace del enlace.wav"}, {true, true}},
      {"title variants that tie, the first a link to a file no other track names: group order decides",
       {track("Sun.wav", 124, 6), track("Sun (Radio Edit).wav", 124, 6), track("Sun (Club Mix).wav", 124, 6)},
       {"Sun.wav"}, {"Sun.wav", "Sun (Radio Edit).wav", "Sun (Club Mix).wav"}, {false, false, false}},
      {"among title variants that tie, one file's own path takes the place its link held",
       {track("Sun (Edit).wav", 124, 6, "Sun"), track("Sun (Club Mix).wav", 124, 6),
        track("Sun (Radio Edit).wav", 124, 6)},
       {"Sun (Radio Edit).wav"}, {"Sun (Radio Edit).wav", "Sun (Club Mix).wav", "Sun (Edit).wav"}, {true, false, true}},
      {"links that cannot be resolved are duplicates of nothing",
       {track("Roto.wav", 124, 6), track("Roto otra vez.wav", 124, 6), track("Otra.wav", 124, 6)},
       {"Roto.wav", "Roto otra vez.wav", "Otra.wav"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = dedup::deduplicate(c.tracks);
    EXPECT_EQ(paths(r.selected), c.selected);
    if (c.variants.empty()) {
      EXPECT_TRUE(r.groups_info.empty());
      continue;
    }
    ASSERT_EQ(r.groups_info.size(), 1u);
    EXPECT_EQ(paths(r.groups_info[0].variants), c.variants);
    EXPECT_TRUE(r.groups_info[0].variants[0].at("is_chosen").get<bool>());
    EXPECT_FALSE(r.groups_info[0].variants[1].at("is_chosen").get<bool>());
    std::set<std::string> files;  // each case holds at most one file reached by several paths
    for (std::size_t v = 0; v < c.variants.size(); ++v) {
      const auto& variant = r.groups_info[0].variants[v];
      EXPECT_EQ(variant.contains("file_id"), c.name_their_file[v]) << variant.dump();
      if (variant.contains("file_id")) files.insert(variant.at("file_id").get<std::string>());
    }
    EXPECT_LE(files.size(), 1u);
  }
}

TEST(Deduplicate, LogLineWritesNumbersAsTheyAre) {
  const auto tracks = tracks_of(R"J([
    {"title": "Song", "bpm": 128, "camelot": "8A"}, {"title": "Song (Dub)", "bpm": 126},
    {"title": "Song - Edit", "bpm": 125}])J");
  std::string text;
  dedup::deduplicate(tracks, [&](const std::string& s) { text += s; });
  EXPECT_EQ(text, "  ✂ 'Song'  [128 BPM · 8A]\n     ↳ eliminé: Song (Dub), Song - Edit\n");
  text.clear();
  dedup::deduplicate(tracks_of(R"J([{"title": "S", "energy": 3}, {"title": "S"}])J"),
                     [&](const std::string& s) { text += s; });
  EXPECT_EQ(text, "  ✂ 'S'  [0 BPM · ??]\n     ↳ eliminé: S\n");
}

TEST(Deduplicate, BadRecordsFailTheWholeCall) {
  struct Case {
    const char* tracks;
    const char* code;
  };
  const std::vector<Case> cases = {
      {R"J([{"title": "A"}, {"bpm": 120}])J", "missing_key"},
      {R"J([{"title": 5}])J", "type_error"},
      {R"J([{"title": null}])J", "type_error"},
      {R"J([7])J", "type_error"},
      // Used in the exact pass (two tracks share a key).
      {R"J([{"title": "A", "bpm": "fast"}, {"title": "A", "bpm": 120}])J", "value_error"},
      // Used in the fuzzy pass.
      {R"J([{"title": "Alpha", "bpm": [1]}, {"title": "Beta", "bpm": 120}])J", "type_error"},
      // Used in the winner order of a multi-track group.
      {R"J([{"title": "A", "energy": "high"}, {"title": "A"}])J", "value_error"},
      {R"J([{"title": "A", "is_extended": null}, {"title": "A"}])J", "type_error"},
      {R"J([{"title": "A", "is_extended": "yes"}, {"title": "A"}])J", "value_error"},
  };
  for (const auto& c : cases) {
    const auto tracks = tracks_of(c.tracks);
    try {
      dedup::deduplicate(tracks);
      ADD_FAILURE() << "no error for " << c.tracks;
    } catch (const dedup::DedupError& e) {
      EXPECT_EQ(e.code(), c.code) << c.tracks << ": " << e.what();
    }
  }
  // Values that are never used are never read: a single track alone.
  EXPECT_EQ(dedup::deduplicate(tracks_of(R"J([{"title": "A", "bpm": "fast", "energy": "x"}])J")).selected.size(), 1u);
}

TEST(Deduplicate, LogErrorsReachTheCaller) {
  const auto tracks = tracks_of(R"J([{"title": "A"}, {"title": "A"}])J");
  EXPECT_THROW(dedup::deduplicate(tracks, [](const std::string&) { throw std::runtime_error("sink closed"); }),
               std::runtime_error);
}

}  // namespace
