/*
 * Checks what the exporter writes for rekordbox: the collection XML, file locations, tempo
 * entries, and the one value it changes in rekordbox's own settings file. The XML test exports two
 * records into a temporary folder, parses the file back and compares ordered attribute lists. The
 * tempo tests build a record that is accepted, change a small part of it, and compare the entries
 * that come out; an empty list stands for a refusal or for nothing to write. The settings test
 * replaces APPDATA, the process runner and the file masks through scoped objects, so the order in
 * which those are created and destroyed decides what each call sees.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/dj_mask_test_support.hpp"
#include "core/platform.hpp"
#include "testutil/audio_fixtures.hpp"
#include "writers/exports.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using exports::Record;
using exports::TempoEntry;

// Binary mode keeps line ends as stored, which the byte-for-byte comparisons depend on. A file
// that cannot be opened gives an empty string, not an error.
std::string xml_read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps document order and repeated names, so comparing two of these lists also checks the order
// in which attributes were written. Values come back already unescaped by the parser.
std::vector<std::pair<std::string, std::string>> attributes(pugi::xml_node n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_attribute a : n.attributes()) out.emplace_back(a.name(), a.value());
  return out;
}

// Gives the local calendar day, not the UTC one, which is what the DateAdded attributes are
// compared with.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The text needs 10 characters plus the terminator, so 16 bytes hold it; strftime would leave
  // the contents unspecified if it did not fit.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

TEST(RekordboxXml, SmallSetReadsBackAttributeForAttribute) {
  TempDir dir;
  // A length of 3.5 s tells cutting from rounding: the expected TotalTime is 3, while rounding up
  // would give 4.
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(440.0, 3.5));
  // No file is expected at this path. Its accent, space, # and & exercise the percent encoding,
  // and the upper-case suffix must still be recognised as FLAC.
  const std::string missing = "/Música/a b#&.FLAC";
  // The second record carries values of awkward types: a boolean BPM, a lower-case key and a null
  // energy. None of them stops the export; each has its own expected result further down.
  const std::vector<Record> tracks{
      Record{{"path", wav.string()}, {"title", "Alpha"}, {"bpm", 128}, {"camelot", "8A"}, {"energy", 7},
             {"first_beat", 0.25}},
      Record{{"path", missing}, {"title", "B & <C> \"q\"\nline"}, {"bpm", true}, {"camelot", "8a"}, {"energy", nullptr}}};
  const std::string path = exports::export_rekordbox_xml(tracks, dir.path().string(), "Set & Co");
  EXPECT_EQ(fs::path(path).filename(), "Set & Co.xml");
  // The declaration, the indentation and the final line end are checked on the raw text because
  // parsing discards them.
  const std::string text = xml_read_bytes(path);
  EXPECT_EQ(text.substr(0, text.find('\n')), "<?xml version='1.0' encoding='utf-8'?>");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  <PRODUCT "), std::string::npos);
  // Eight spaces is four levels of two: PLAYLISTS, ROOT node, list node, TRACK. This also tells
  // the playlist's TRACK from the collection's, which starts with TrackID.
  EXPECT_NE(text.find("\n        <TRACK Key=\"2\""), std::string::npos);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "DJ_PLAYLISTS");
  EXPECT_EQ(attributes(root), (decltype(attributes(root)){{"Version", "1.0.0"}}));
  std::vector<std::string> children;
  for (pugi::xml_node c : root.children()) children.push_back(c.name());
  EXPECT_EQ(children, (std::vector<std::string>{"PRODUCT", "COLLECTION", "PLAYLISTS"}));
  EXPECT_EQ(attributes(root.child("PRODUCT")),
            (decltype(attributes(root)){{"Name", "Zelto Key"}, {"Version", "0.9.0"}, {"Company", "Dorvik"}}));
  pugi::xml_node collection = root.child("COLLECTION");
  EXPECT_EQ(attributes(collection), (decltype(attributes(root)){{"Entries", "2"}}));
  // Read from the generated file, so the expectation follows the fixture if its encoding changes.
  const std::string size = std::to_string(fs::file_size(wav));
  pugi::xml_node first = collection.first_child();
  // BitRate 706 is 44100 × 16 bits = 705.6 kbit/s, rounded. Fields the record does not hold are
  // written as empty attributes instead of being left out, and key 8A becomes the Tonality Am.
  EXPECT_EQ(attributes(first),
            (decltype(attributes(root)){{"TrackID", "1"}, {"Name", "Alpha"}, {"Artist", ""}, {"Album", ""},
                                        {"Genre", ""}, {"Kind", "WAV File"}, {"Size", size}, {"TotalTime", "3"},
                                        {"DiscNumber", "0"}, {"TrackNumber", "1"}, {"Year", ""},
                                        {"AverageBpm", "128"}, {"DateAdded", today()}, {"BitRate", "706"},
                                        {"SampleRate", "44100"}, {"Comments", "Camelot:8A Energy:7 ZeltoKey"},
                                        {"PlayCount", "0"}, {"Rating", "0"},
                                        {"Location", exports::rekordbox_location(wav.string())}, {"Remixer", ""},
                                        {"Tonality", "Am"}, {"Label", ""}, {"Mix", ""}}));
  // The default for a record with a plain BPM and first beat is one entry, whose position has
  // three decimals and whose tempo has two.
  ASSERT_EQ(std::distance(first.children("TEMPO").begin(), first.children("TEMPO").end()), 1);
  EXPECT_EQ(attributes(first.child("TEMPO")),
            (decltype(attributes(root)){{"Inizio", "0.250"}, {"Bpm", "128.00"}, {"Metro", "4/4"}, {"Battito", "1"}}));
  pugi::xml_node second = first.next_sibling("TRACK");
  // The parser turns a raw line break inside an attribute into a space, so reading one back in
  // Name shows that it was written as a character reference. The boolean BPM drops AverageBpm
  // altogether, the null energy reads None, and the lower-case 8a gives C where 8A gives Am.
  // Without a readable file, size, time and bit rate are 0 and the sample rate is 44100.
  EXPECT_EQ(attributes(second),
            (decltype(attributes(root)){{"TrackID", "2"}, {"Name", "B & <C> \"q\"\nline"}, {"Artist", ""},
                                        {"Album", ""}, {"Genre", ""}, {"Kind", "FLAC File"}, {"Size", "0"},
                                        {"TotalTime", "0"}, {"DiscNumber", "0"}, {"TrackNumber", "2"}, {"Year", ""},
                                        {"DateAdded", today()}, {"BitRate", "0"}, {"SampleRate", "44100"},
                                        {"Comments", "Camelot:8a Energy:None ZeltoKey"}, {"PlayCount", "0"},
                                        {"Rating", "0"},
                                        {"Location", "file://localhost/M%C3%BAsica/a%20b%23%26.FLAC"},
                                        {"Remixer", ""}, {"Tonality", "C"}, {"Label", ""}, {"Mix", ""}}));
  // A boolean is not taken as a tempo of 1, so there is no grid either.
  EXPECT_FALSE(second.child("TEMPO"));
  pugi::xml_node top = root.child("PLAYLISTS").child("NODE");
  EXPECT_EQ(attributes(top), (decltype(attributes(root)){{"Type", "0"}, {"Name", "ROOT"}, {"Count", "1"}}));
  pugi::xml_node list = top.child("NODE");
  EXPECT_EQ(attributes(list),
            (decltype(attributes(root)){{"Name", "Set & Co"}, {"Type", "1"}, {"KeyType", "0"}, {"Entries", "2"}}));
  // Playlist keys refer to the TrackID numbers of the collection, so both have to count from 1 in
  // the order of the input.
  std::vector<std::string> keys;
  for (pugi::xml_node t : list.children("TRACK")) keys.push_back(t.attribute("Key").value());
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2"}));

  // The same name again is published beside it; the first file is untouched.
  const std::string hash = digest::sha256_file(path);
  // An empty track list is valid input and still produces a file.
  EXPECT_EQ(fs::path(exports::export_rekordbox_xml({}, dir.path().string(), "Set & Co")).filename(), "Set & Co_2.xml");
  EXPECT_EQ(digest::sha256_file(path), hash);
  // A missing required entry fails before anything is written.
  EXPECT_THROW(exports::export_rekordbox_xml({Record{{"path", "/a.mp3"}, {"title", "A"}, {"camelot", "8A"}}},
                                             dir.path().string(), "Bad"),
               exports::ValueError);
  EXPECT_FALSE(fs::exists(dir.file("Bad.xml")));
}

TEST(RekordboxXml, Locations) {
  {
    // Holds until the end of this block, so the paths below it are handled by the rules of the
    // machine running the test. Under win32 the backslashes become slashes and the drive letter
    // gets a slash in front.
    platform::ScopedOverride windows("win32");
    EXPECT_EQ(exports::rekordbox_location("C:\\Music\\a b.mp3"), "file://localhost/C:/Music/a%20b.mp3");
  }
  // Elsewhere a backslash belongs to the file's name: it stays, encoded.
  EXPECT_EQ(exports::rekordbox_location("/Users/dj/back\\slash.mp3"), "file://localhost/Users/dj/back%5Cslash.mp3");
  EXPECT_EQ(exports::rekordbox_location("/Users/dj/a b.mp3"), "file://localhost/Users/dj/a%20b.mp3");
  // A colon in the path changes the form: it stays unencoded, and two slashes follow localhost
  // where the paths above have one.
  EXPECT_EQ(exports::rekordbox_location("/Users/dj/x:y.mp3"), "file://localhost//Users/dj/x:y.mp3");
}

// ---- Tempo entries ---------------------------------------------------------------------------

Record rhythm(const std::string& source, const std::string& grid_mode, Record meter, std::vector<double> segment_bpms) {
  // Eight beats half a second apart cover 0 to 3.5 s at 120 BPM, whatever tempos the segments are
  // given. Bar positions run 1, 2, 3, 4, 1 and so on, and are null when the meter is null.
  Record beats = Record::array();
  for (int i = 0; i < 8; ++i) {
    beats.push_back(Record{{"time", 0.5 * i}, {"strength", 0.5}, {"beat_in_bar", meter.is_null() ? Record(nullptr) : Record(i % 4 + 1)}});
  }
  Record map = Record::array();
  // Each segment lasts 2 s and starts where the one before it ended, so the second of two starts
  // at 2.0. That start is what a tempo entry shows as its position.
  double start = 0.0;
  for (double b : segment_bpms) {
    map.push_back(Record{{"start", start}, {"end", start + 2.0}, {"bpm", b}, {"confidence", 0.9}});
    start += 2.0;
  }
  return Record{{"schema", "zelto.rhythm@1"}, {"version", 1}, {"source", source}, {"complete", true},
                {"grid_mode", grid_mode}, {"duration", 10.0}, {"confidence", 0.9}, {"meter_confidence", 0.8},
                {"meter", meter}, {"waveform", Record::array({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8})},
                {"beats", beats}, {"tempo_map", map}};
}

// Has the length of a SHA-256 digest in hexadecimal, and both letters used here are valid
// lower-case digits.
std::string digest64(char c = 'a') { return std::string(64, c); }

// A fixed-grid categorical record of 120 BPM.
Record categorical_fixed(Record candidate) {
  // The beats follow a 0.5 s grid from 0.25 s except the third, which is 10 ms late and has
  // position 2 where 3 would be expected. Counted back to the grid start, the other beats give
  // position 1 and this one gives 4, so the result of a scan shows which beat was used.
  Record native{{"bpm", 120.0},
                {"coverage_seconds", 30.0},
                {"family_factor", 1},
                {"inconclusive_reason", nullptr},
                {"grid_mode", Record{{"mode", "fixed"}}},
                {"beats_seconds", Record::array({0.25, 0.75, 1.26, 1.75})},
                {"beat_positions", Record::array({1, 2, 2, 4})},
                {"meters", Record::array({4, 4, 4, 4})},
                {"beat_support", Record::array({1.0, 1.0, 1.0, 1.0})},
                {"meter_support", Record::array({1.0, 1.0, 1.0, 1.0})},
                {"fixed_grid_candidate", candidate}};
  return Record{{"schema", "zelto.categorical-analysis@1"},
                {"version", 1},
                {"source", "audio"},
                {"complete", true},
                {"sample_rate", 44100},
                {"engine", Record{{"name", "zelto-categorical-v1"},
                                  {"model", Record{{"origin", "trained-own"}, {"trained", true}, {"feature_revision", 2},
                                                   {"model_sha256", digest64()}, {"manifest_sha256", digest64('b')}}}}},
                {"result", native}};
}

// Leaving out the last argument keeps the key out of the record, which is a different input from
// passing null: the cases with null come out without a meter, while the scan case, without the
// key, takes its meter from the beats.
Record candidate(double anchor, Record first_bar, Record beats_per_bar = "absent") {
  Record c{{"bpm", 120.0}, {"anchor_seconds", anchor}, {"first_bar_seconds", first_bar}, {"matched_beats", 8},
           {"fixed_support", 0.9}};
  if (beats_per_bar != "absent") c["beats_per_bar"] = beats_per_bar;
  return c;
}

TEST(TempoEntries, RouteChoiceNeverReinterpretsAManualBpm) {
  // Enough for the simple fallback entry, so whenever a record built on this one gives nothing,
  // the fallback was held back too.
  const Record base{{"bpm", 128.0}, {"first_beat", 0.25}};
  const TempoEntry fallback{{"Inizio", "0.250"}, {"Bpm", "128.00"}, {"Metro", "4/4"}, {"Battito", "1"}};
  EXPECT_EQ(exports::_rekordbox_tempo_entries(base), std::vector<TempoEntry>{fallback});
  // One case each for a zero tempo, a negative first beat, a first beat that is absent, and a
  // tempo given as text.
  for (const Record& no_entry : {Record{{"bpm", 0}, {"first_beat", 0.25}}, Record{{"bpm", 128}, {"first_beat", -0.1}},
                                  Record{{"bpm", 128}}, Record{{"bpm", "128"}, {"first_beat", 0.0}}}) {
    EXPECT_TRUE(exports::_rekordbox_tempo_entries(no_entry).empty()) << no_entry.dump();
  }
  // A first beat at exactly 0 is valid and must not be mistaken for an absent one.
  EXPECT_EQ(exports::_rekordbox_tempo_entries(Record{{"bpm", 120}, {"first_beat", 0}})[0][0].second, "0.000");

  // Manual BPM (either marker): no fallback, and out-of-range values give nothing.
  for (const Record& manual : {Record{{"bpm_source", "manual"}}, Record{{"bpm_review", Record{{"originalBpm", 64}}}}}) {
    // The marker is laid over the base record, which alone gives the fallback entry. Losing that
    // entry is therefore the effect of the marker.
    Record t = base;
    t.update(manual);
    EXPECT_TRUE(exports::_rekordbox_tempo_entries(t).empty());
    // Two values just outside the accepted range, then a boolean, text and null, none of which may
    // be converted to a number.
    for (const Record& bad : {Record(19.99), Record(300.01), Record(true), Record("128"), Record(nullptr)}) {
      Record u = t;
      u["bpm"] = bad;
      u["rhythm"] = rhythm("manual", "flexible", 4, {128.0});
      EXPECT_TRUE(exports::_rekordbox_tempo_entries(u).empty()) << bad.dump();
    }
  }
  // A manual fixed grid is written only when its tempo agrees with the manual BPM.
  Record manual = base;
  manual["bpm_source"] = "manual";
  // 128.004 differs from the manual 128.0 by 0.004 and is accepted as agreeing; the entry shows
  // 128.00.
  manual["rhythm"] = rhythm("manual", "fixed", 4, {128.004});
  EXPECT_EQ(exports::_rekordbox_tempo_entries(manual),
            (std::vector<TempoEntry>{{{"Inizio", "0.0000"}, {"Bpm", "128.00"}, {"Metro", "4/4"}, {"Battito", "1"}}}));
  // The first segment gave an entry on its own. With a second one that is 0.01 BPM off, nothing is
  // written, so the grid is not exported in part.
  manual["rhythm"] = rhythm("manual", "fixed", 4, {128.004, 128.01});
  EXPECT_TRUE(exports::_rekordbox_tempo_entries(manual).empty());
  // The tempo matches exactly, but the rhythm comes from the audio, and such a grid is not used
  // next to a BPM set by hand.
  manual["rhythm"] = rhythm("audio", "fixed", 4, {128.0});
  EXPECT_TRUE(exports::_rekordbox_tempo_entries(manual).empty());

  // Analysed rhythm: one entry per segment; a null meter becomes 4/4.
  Record audio = base;
  // 120.125 is exact in binary and lies halfway between two hundredths, so it rounds to the even
  // one, 120.12. These entries carry four decimals in their position, unlike the three of the
  // fallback.
  audio["rhythm"] = rhythm("audio", "flexible", nullptr, {120.125, 121.0});
  EXPECT_EQ(exports::_rekordbox_tempo_entries(audio),
            (std::vector<TempoEntry>{{{"Inizio", "0.0000"}, {"Bpm", "120.12"}, {"Metro", "4/4"}, {"Battito", "1"}},
                                     {{"Inizio", "2.0000"}, {"Bpm", "121.00"}, {"Metro", "4/4"}, {"Battito", "1"}}}));
  audio["rhythm"]["version"] = 2;  // refused by the validator: treated as absent
  EXPECT_EQ(exports::_rekordbox_tempo_entries(audio), std::vector<TempoEntry>{fallback});
}

TEST(TempoEntries, CategoricalFixedGrid) {
  auto entries = [](Record cand, Record track_extra = Record::object()) {
    // The track has no first beat, so the simple fallback cannot supply an entry. Whatever comes
    // out here is from the categorical record, and an empty result means that it was refused.
    Record t{{"bpm", 120.0}, {"bpm_source", "audio"}, {"categorical", categorical_fixed(std::move(cand))}};
    t.update(track_extra);
    return exports::_rekordbox_tempo_entries(t);
  };
  // At 120 BPM a beat is 0.5 s, so a bar starting at 1.25 is two beats after the grid start at
  // 0.25. Two beats before beat 1 of a 4/4 bar is beat 3.
  EXPECT_EQ(entries(candidate(0.25, 1.25, 4)),
            (std::vector<TempoEntry>{{{"Inizio", "0.25"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "3"}}}));
  // A start before the audio moves forward by whole beats to the first one from 0 s on: -0.3 + 0.5
  // = 0.2. With no known bar, Metro and Battito are left out together.
  EXPECT_EQ(entries(candidate(-0.3, nullptr, nullptr)), (std::vector<TempoEntry>{{{"Inizio", "0.2"}, {"Bpm", "120.0"}}}));
  // An anchor after 0 s stays where it is; the grid is not extended back to 0.7 or 0.2.
  EXPECT_EQ(entries(candidate(1.2, nullptr, nullptr))[0][0].second, "1.2");
  // Scan: the first qualifying beat at 1.26 s with position 2 carries its bar position to the grid start.
  Record scan = categorical_fixed(candidate(0.25, nullptr));
  // Without support, the first two beats are passed over. The third is nearest to grid beat 2, at
  // 1.25 s, and has position 2; two beats earlier is position 4.
  scan["result"]["beat_support"] = Record::array({0.0, 0.0, 1.0, 1.0});
  Record t{{"bpm", 120.0}, {"bpm_source", "audio"}, {"categorical", scan}};
  EXPECT_EQ(exports::_rekordbox_tempo_entries(t),
            (std::vector<TempoEntry>{{{"Inizio", "0.25"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "4"}}}));
  // Refusals: a hand-set BPM, a digest in upper case, a first bar off the grid, an unknown meter.
  EXPECT_TRUE(entries(candidate(0.25, 1.25, 4), Record{{"bpm_source", "manual"}}).empty());
  EXPECT_TRUE(entries(candidate(0.25, 1.25, 4), Record{{"bpm_review", "x"}}).empty());
  // The shift is 1.5 millionths of a beat, or 0.75 microseconds, so the test for lying on the grid
  // has to be tighter than that.
  EXPECT_TRUE(entries(candidate(0.25, 1.25 + 0.5 * 1.5e-6, 4)).empty());
  EXPECT_TRUE(entries(candidate(0.25, 1.25, 5)).empty());
  // The meter has to be a number; the text "4" is not converted.
  EXPECT_TRUE(entries(candidate(0.25, 1.25, "4")).empty());
  Record upper = categorical_fixed(candidate(0.25, 1.25, 4));
  // One digit changes its case while the length stays 64, so the spelling of the digest is what
  // differs from the accepted record.
  upper["engine"]["model"]["manifest_sha256"] = std::string(63, 'b') + "B";
  EXPECT_TRUE(exports::_rekordbox_tempo_entries(Record{{"bpm", 120.0}, {"bpm_source", "audio"}, {"categorical", upper}}).empty());
  // A schema of the wrong type, with every other part of the record absent, has to end in an empty
  // result and not in an exception.
  Record garbage{{"bpm", 120.0}, {"bpm_source", "audio"}, {"categorical", Record{{"schema", 5}}}};
  EXPECT_TRUE(exports::_rekordbox_tempo_entries(garbage).empty());
}

// A flexible-grid categorical record of 120 BPM without a selected tempo
// curve: its tempo fit over six context beats (0.5 s to 3.0 s, one section
// with no residual) is the third route. The annotated beat at 0.5 s opens a
// 4/4 bar.
Record categorical_fit() {
  Record record = categorical_fixed(nullptr);
  // Names the list that the fit's beat indexes count into. A record that names another list is
  // refused, even if that list exists.
  record["index_context"] = Record{{"tempo_fit", Record{{"beat_indices_address", "result.tempo_fit_beats_seconds"}}}};
  Record& native = record["result"];
  // The key is removed and not left null, so the record holds no trace of a fixed grid.
  native.erase("fixed_grid_candidate");
  native["grid_mode"] = Record{{"mode", "flexible"}};
  native["beats_seconds"] = Record::array({0.5, 1.0, 1.5, 2.0});
  native["beat_positions"] = Record::array({1, 2, 3, 4});
  // Used both as the context times and as the fitted times, so each residual is exactly 0 and fits
  // the section's bound of 0.
  const Record beats = Record::array({0.5, 1.0, 1.5, 2.0, 2.5, 3.0});
  native["tempo_fit_beats_seconds"] = beats;
  // The single section runs over five beats in 2.5 s, which is 60 × 5 / 2.5 = 120 BPM. Indexes,
  // times and tempo are checked against each other, so a change to one of them usually needs the
  // others changed as well.
  native["tempo_fit"] = Record{{"fitted_beat_seconds", beats},
                               {"knot_indices", Record::array({0, 5})},
                               {"knot_seconds", Record::array({0.5, 3.0})},
                               {"sections", Record::array({Record{{"start_beat", 0},
                                                                  {"end_beat", 5},
                                                                  {"start_seconds", 0.5},
                                                                  {"end_seconds", 3.0},
                                                                  {"bpm", 120.0},
                                                                  {"maximum_residual", 0.0}}})}};
  return record;
}

// The third route and the rules over the tempo fit (knots, context and
// fitted times, each section's grid and residual), one change of the record
// above per row. A row that must refuse changes only what its rule reads, so
// that no other rule refuses it in its place.
TEST(TempoEntries, CategoricalTempoFit) {
  using Edit = std::function<void(Record& payload, Record& native, Record& fit)>;
  const TempoEntry bar_start{{"Inizio", "0.5"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "1"}};
  // Moves context and fitted times together so that the residuals stay 0. Changing one list alone
  // would run into the residual bound.
  auto set_times = [](Record& native, Record& fit, const Record& times) {
    native["tempo_fit_beats_seconds"] = times;
    fit["fitted_beat_seconds"] = times;
  };
  // The bound of 0 suits rows in which both time lists are equal. The tempo is not derived here:
  // the caller has to pass one that fits the indexes and times.
  auto section = [](int left, int right, double start, double end, double bpm) {
    return Record{{"start_beat", left}, {"end_beat", right}, {"start_seconds", start}, {"end_seconds", end},
                  {"bpm", bpm},         {"maximum_residual", 0.0}};
  };
  struct Row {
    const char* what;
    Edit edit;
    std::vector<TempoEntry> want;
  };
  const std::vector<Row> rows = {
      {"the record as built", [](Record&, Record&, Record&) {}, {bar_start}},
      {"fit indexes refer to another list",
       [](Record& p, Record&, Record&) { p["index_context"]["tempo_fit"]["beat_indices_address"] = "result.beats_seconds"; },
       {}},
      {"R10 a knot index equal to the number of context beats",
       [](Record&, Record&, Record& f) { f["knot_indices"] = Record::array({0, 6}); }, {}},
      {"R10 a negative knot index", [](Record&, Record&, Record& f) { f["knot_indices"] = Record::array({-1, 5}); }, {}},
      {"R10 a knot index written as a real",
       [](Record&, Record&, Record& f) { f["knot_indices"] = Record::array({0, 5.0}); }, {}},
      {"R11 a knot time that is text", [](Record&, Record&, Record& f) { f["knot_seconds"][1] = "3.0"; }, {}},
      {"R11 a knot time that is not finite",
       [](Record&, Record&, Record& f) { f["knot_seconds"][1] = std::numeric_limits<double>::infinity(); }, {}},
      {"R12 equal neighbouring knot indices",
       [](Record&, Record&, Record& f) {
         // The knot times are repeated along with the index, so each knot still matches its fitted
         // beat and the order is what is wrong.
         f["knot_indices"] = Record::array({0, 0, 5});
         f["knot_seconds"] = Record::array({0.5, 0.5, 3.0});
       },
       {}},
      {"R12 knot indices going back",
       [](Record&, Record&, Record& f) {
         // Times are swapped together with the indexes, for the same reason.
         f["knot_indices"] = Record::array({5, 0});
         f["knot_seconds"] = Record::array({3.0, 0.5});
       },
       {}},
      {"R13 a context time that is null", [](Record&, Record& n, Record&) { n["tempo_fit_beats_seconds"][3] = nullptr; }, {}},
      {"R13 a fitted time that is a boolean", [](Record&, Record&, Record& f) { f["fitted_beat_seconds"][3] = true; }, {}},
      {"R14 equal neighbouring context times (the residual bound is no limit)",
       [](Record&, Record& n, Record& f) {
         // The fitted time stays 1.5, which makes the residual 0.5 s, well inside the bound of 10.
         n["tempo_fit_beats_seconds"][2] = 1.0;
         f["sections"][0]["maximum_residual"] = 10.0;
       },
       {}},
      {"R14 context times going back (the residual bound is no limit)",
       [](Record&, Record& n, Record& f) {
         n["tempo_fit_beats_seconds"][2] = 0.9;
         f["sections"][0]["maximum_residual"] = 10.0;
       },
       {}},
      {"R15 a fitted time 0.5e-7 s from its knot",
       [](Record&, Record&, Record& f) { f["knot_seconds"][1] = 3.0 + 0.5e-7; }, {bar_start}},
      {"R15 a fitted time 2e-7 s from its knot", [](Record&, Record&, Record& f) { f["knot_seconds"][1] = 3.0 + 2e-7; }, {}},
      {"R16 a fitted beat 0.5e-7 s off the section's grid",
       [](Record&, Record&, Record& f) {
         // With the context beat still at 1.5, the wide bound of 1 s keeps the residual out of the
         // decision. This row and the next enclose the grid tolerance between 0.5e-7 and 2e-7 s.
         f["fitted_beat_seconds"][2] = 1.5 + 0.5e-7;
         f["sections"][0]["maximum_residual"] = 1.0;
       },
       {bar_start}},
      {"R16 a fitted beat 2e-7 s off the section's grid",
       [](Record&, Record&, Record& f) {
         f["fitted_beat_seconds"][2] = 1.5 + 2e-7;
         f["sections"][0]["maximum_residual"] = 1.0;
       },
       {}},
      {"R17 a residual equal to its bound",
       [](Record&, Record& n, Record& f) {
         // In doubles, 1.51 - 1.5 comes out slightly above 0.01, so a comparison without a small
         // allowance would refuse this row.
         n["tempo_fit_beats_seconds"][2] = 1.51;
         f["sections"][0]["maximum_residual"] = 0.01;
       },
       {bar_start}},
      {"R17 a residual 2e-7 s over its bound",
       [](Record&, Record& n, Record& f) {
         n["tempo_fit_beats_seconds"][2] = 1.51;
         f["sections"][0]["maximum_residual"] = 0.01 - 2e-7;
       },
       {}},
      {"R17 a section without a residual bound",
       [](Record&, Record&, Record& f) { f["sections"][0].erase("maximum_residual"); }, {}},
      {"two sections sharing their boundary beat",
       [&](Record&, Record&, Record& f) {
         // Both parts keep 120 BPM: two beats in 1.0 s, then three in 1.5 s. The second entry
         // starts at the shared beat at 1.5 s, which is annotated as position 3.
         f["knot_indices"] = Record::array({0, 2, 5});
         f["knot_seconds"] = Record::array({0.5, 1.5, 3.0});
         f["sections"] = Record::array({section(0, 2, 0.5, 1.5, 120.0), section(2, 5, 1.5, 3.0, 120.0)});
       },
       {bar_start, {{"Inizio", "1.5"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "3"}}}},
      {"a second section starting one beat before the first ends",
       [&](Record&, Record&, Record& f) {
         // The second section is consistent in itself, with four beats in 2.0 s, but it starts at
         // beat 1 while the first ends at beat 2. The overlap also costs the first section its
         // entry.
         f["sections"] = Record::array({section(0, 2, 0.5, 1.5, 120.0), section(1, 5, 1.0, 3.0, 120.0)});
       },
       {}},
      {"a section tempo 5e-6 BPM from its beats",
       [](Record&, Record&, Record& f) { f["sections"][0]["bpm"] = 120.0 + 5e-6; },
       {{{"Inizio", "0.5"}, {"Bpm", "120.000005"}, {"Metro", "4/4"}, {"Battito", "1"}}}},
      {"a section tempo 1e-4 BPM from its beats", [](Record&, Record&, Record& f) { f["sections"][0]["bpm"] = 120.0001; }, {}},
      {"a fit starting before the audio: its first beat at or after 0 s",
       [&](Record&, Record& n, Record& f) {
         // The entry moves to the third beat, at 0.2 s. No annotated beat lies there, so it has no
         // meter or bar position.
         set_times(n, f, Record::array({-0.8, -0.3, 0.2, 0.7, 1.2, 1.7}));
         f["knot_seconds"] = Record::array({-0.8, 1.7});
         f["sections"] = Record::array({section(0, 5, -0.8, 1.7, 120.0)});
       },
       {{{"Inizio", "0.2"}, {"Bpm", "120.0"}}}},
      {"a section whose only beat from 0 s on is its last gives none; the next still gives its entry",
       [&](Record&, Record& n, Record& f) {
         // The beat at 0.0 closes the first section and opens the second. Leaving it to the second
         // keeps it from being written twice.
         set_times(n, f, Record::array({-1.0, -0.5, 0.0, 0.5, 1.0, 1.5}));
         f["knot_indices"] = Record::array({0, 2, 5});
         f["knot_seconds"] = Record::array({-1.0, 0.0, 1.5});
         f["sections"] = Record::array({section(0, 2, -1.0, 0.0, 120.0), section(2, 5, 0.0, 1.5, 120.0)});
       },
       {{{"Inizio", "0.0"}, {"Bpm", "120.0"}}}},
      {"a section starting after the covered duration gives none",
       [&](Record&, Record& n, Record& f) {
         n["coverage_seconds"] = 2.0;
         f["knot_indices"] = Record::array({0, 2, 5});
         f["knot_seconds"] = Record::array({0.5, 1.5, 3.0});
         // Beats 2 to 4 belong to no section. Unlike an overlap, such a gap does not refuse the
         // fit, and the second section is dropped because its start, 2.5 s, is past the 2.0 s
         // covered.
         f["sections"] = Record::array({section(0, 2, 0.5, 1.5, 120.0), section(4, 5, 2.5, 3.0, 120.0)});
       },
       {bar_start}},
      {"every section before the audio: no entry, no refusal",
       [&](Record&, Record& n, Record& f) {
         set_times(n, f, Record::array({-3.0, -2.5, -2.0, -1.5, -1.0, -0.5}));
         f["knot_seconds"] = Record::array({-3.0, -0.5});
         f["sections"] = Record::array({section(0, 5, -3.0, -0.5, 120.0)});
       },
       {}},
      {"the meter phase is read at the context beat, not at the fitted one",
       [](Record&, Record& n, Record& f) {
         // The context and annotated beats both move to 0.502 while the fitted beat stays at 0.5.
         // The entry still starts at 0.5, yet finds position 1 through the context time; the bound
         // of 0.01 admits the 2 ms residual.
         n["tempo_fit_beats_seconds"][0] = 0.502;
         n["beats_seconds"][0] = 0.502;
         f["sections"][0]["maximum_residual"] = 0.01;
       },
       {bar_start}},
      {"meter annotations reset", [](Record&, Record& n, Record&) { n["selected_grid_meter_annotations_reset"] = true; },
       {{{"Inizio", "0.5"}, {"Bpm", "120.0"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so no edit carries over to the next.
    Record payload = categorical_fit();
    Record& native = payload["result"];
    // The three arguments refer to nested parts of the same payload. The track is put together
    // after the edit, so that it contains the change.
    row.edit(payload, native, native["tempo_fit"]);
    const Record track{{"bpm", 120.0}, {"bpm_source", "audio"}, {"categorical", payload}};
    EXPECT_EQ(exports::_categorical_export_tempos(track), row.want);
    // The route is the one the export takes for the track.
    EXPECT_EQ(exports::_rekordbox_tempo_entries(track), row.want);
  }
}

Record curve(double anchor, Record points, Record numerator = 4, Record denominator = 4) {
  return Record{{"ticks_per_beat", 960}, {"anchor_seconds", anchor}, {"points", points},
                {"meter_numerator", numerator}, {"meter_denominator", denominator}};
}

TEST(TempoEntries, SelectedTempoCurve) {
  // The point at tick 0 has to lie at the curve's anchor time, which is why this list goes with an
  // anchor of 0.0.
  const Record one = Record::array({Record{{"tick", 0}, {"time_seconds", 0.0}, {"bpm", 128.0}}});
  EXPECT_EQ(exports::_selected_curve_export_tempos(curve(0.0, one), 128, 200),
            (std::vector<TempoEntry>{{{"Inizio", "0.0"}, {"Bpm", "128.0"}, {"Metro", "4/4"}, {"Battito", "1"}}}));
  // 1920 ticks are two beats, or 1.0 s at 120 BPM, so the points at -0.5 and 0.5 s agree. The
  // first entry moves to the beat at 0.0 s, one beat before tick 0, and is therefore beat 4 of the
  // previous bar.
  const Record before = Record::array({Record{{"tick", -1920}, {"time_seconds", -0.5}, {"bpm", 120.0}},
                                        Record{{"tick", 0}, {"time_seconds", 0.5}, {"bpm", 120.0}}});
  EXPECT_EQ(exports::_selected_curve_export_tempos(curve(0.5, before), 120, 30),
            (std::vector<TempoEntry>{{{"Inizio", "0.0"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "4"}},
                                     {{"Inizio", "0.5"}, {"Bpm", "120.0"}, {"Metro", "4/4"}, {"Battito", "1"}}}));
  // In 6/8 the counted beat is an eighth, 960 × 4 / 8 = 480 ticks. Tick 480 is thus beat 2, while
  // tick 240 falls between beats and gets a meter but no Battito.
  const Record six_eight = Record::array({Record{{"tick", 0}, {"time_seconds", 0.0}, {"bpm", 120.0}},
                                          Record{{"tick", 240}, {"time_seconds", 0.125}, {"bpm", 120.0}},
                                          Record{{"tick", 480}, {"time_seconds", 0.25}, {"bpm", 120.0}}});
  const auto e = exports::_selected_curve_export_tempos(curve(0.0, six_eight, 6, 8), 120, 30);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], (TempoEntry{{"Inizio", "0.125"}, {"Bpm", "120.0"}, {"Metro", "6/8"}}));
  EXPECT_EQ(e[2].back(), (std::pair<std::string, std::string>{"Battito", "2"}));
  // Refused curves give nothing at all.
  Record bad_tpb = curve(0.0, one);
  // The value is unchanged but is now a real number, and the tick resolution has to be an integer.
  bad_tpb["ticks_per_beat"] = 960.0;
  // 960 ticks at 120 BPM take 0.5 s, so the second point is due at 1.0 s and lies 2e-7 s late.
  const Record off_clock = Record::array({Record{{"tick", 0}, {"time_seconds", 0.5}, {"bpm", 120.0}},
                                          Record{{"tick", 960}, {"time_seconds", 1.0 + 2e-7}, {"bpm", 120.0}}});
  // Besides those two: a meter with one half null, a numerator of 0, a tick 0 that is 0.1 s away
  // from the anchor, and a curve without points.
  for (const Record& c : {bad_tpb, curve(0.0, one, 4, nullptr), curve(0.0, one, 0, 4), curve(0.1, one),
                          curve(0.5, off_clock), curve(0.0, Record::array())}) {
    EXPECT_TRUE(exports::_selected_curve_export_tempos(c, 128, 200).empty()) << c.dump();
  }
  // A last point at the covered duration is left out.
  EXPECT_TRUE(exports::_selected_curve_export_tempos(
                  curve(0.0, Record::array({Record{{"tick", 0}, {"time_seconds", 0.0}, {"bpm", 128.0}}})), 128, 0.0)
                  .empty());
}

// ---- Imported-library setting ------------------------------------------------------------------

TEST(RekordboxSettings, UpdatesOneValueSafelyAndReportsWhatHappened) {
  TempDir dir;
  // The path below the temporary folder is the one looked up under APPDATA, which is pointed at
  // that folder later on.
  const fs::path settings = dir.file("Pioneer/rekordbox6/rekordbox3.settings");
  fs::create_directories(settings.parent_path());
  // The name occurs twice, and its first element has its attributes in an unusual order plus an
  // extra one. This shows that one element alone is changed and that its other attributes keep
  // their place.
  const std::string original =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"x\" val=\"1\"/>\n"
      "  <VALUE val=\"old\" name=\"bridgeImportedLibraryFile\" z=\"2\"/>\n"
      "  <VALUE name=\"bridgeImportedLibraryFile\" val=\"second\"/>\n</PROPERTIES>\n";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the first call.
  std::ofstream(settings, std::ios::binary) << original;
  std::vector<std::vector<std::string>> calls;
  // pgrep exits with 1 when no process matches, so this runner reports that rekordbox is closed.
  // It also records each command for the check further down.
  auto closed = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
    calls.push_back(argv);
    subprocess::Result r;
    r.exit_code = 1;
    return r;
  };
  {
    // A relative settings folder is never resolved against the working folder.
    ScopedEnv appdata("APPDATA", std::nullopt);
    EXPECT_EQ(exports::_update_rekordbox_settings("/x/Set.xml").status, "refused");
    ScopedEnv relative("APPDATA", "rel");
    EXPECT_EQ(exports::_update_rekordbox_settings("/x/Set.xml").status, "refused");
  }
  ScopedEnv appdata("APPDATA", dir.path().string());
  // The folder is valid now, so what is refused here is the relative path of the exported file.
  EXPECT_EQ(exports::_update_rekordbox_settings("Set.xml").status, "refused");
  {
    // rekordbox running, or no answer: nothing is written.
    exports::ScopedProcessRunner running([](const std::vector<std::string>&, std::chrono::milliseconds) {
      subprocess::Result r;
      // Exit code 0 from pgrep means that a matching process was found.
      r.exit_code = 0;
      return r;
    });
    EXPECT_EQ(exports::_update_rekordbox_settings("/x/Set.xml").status, "refused");
    // Takes the place of the runner above for the next call. A failed query must count as possibly
    // running, since rekordbox could overwrite the file.
    exports::ScopedProcessRunner broken([](const std::vector<std::string>&, std::chrono::milliseconds) -> subprocess::Result {
      throw exports::OsError(ETIMEDOUT, "timed out");
    });
    EXPECT_EQ(exports::_update_rekordbox_settings("/x/Set.xml").status, "refused");
  }
  // One comparison covers all the refusals above, because nothing has rewritten the file in
  // between.
  EXPECT_EQ(xml_read_bytes(settings), original);
  exports::ScopedProcessRunner runner(closed);
  // rekordbox's file keeps its own permissions, also from the desktop
  // program's engine, whose own mask is owner-only.
  fs::permissions(settings, fs::perms(0640));
  // Held in an optional so that the masks can be lifted straight after the call and do not affect
  // the rest of the test.
  std::optional<dj_mask_test::ScopedMasks> masks(std::in_place, 077, "022");
  const exports::SettingsUpdate done = exports::_update_rekordbox_settings("/Users/dj/Set.xml");
  masks.reset();
  EXPECT_EQ(done.status, "updated") << done.message;
  EXPECT_EQ(dj_mask_test::mode_of(settings.string()), 0640);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"pgrep", "-x", "rekordbox"}));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(settings.c_str()));
  auto values = doc.child("PROPERTIES").children("VALUE");
  auto it = values.begin();
  // The iterator starts at the unrelated first element, so this step reaches the first match. Its
  // path is replaced in place, and the next step finds the second match untouched.
  EXPECT_EQ(attributes(*++it), (decltype(attributes(*it)){{"val", "/Users/dj/Set.xml"}, {"name", "bridgeImportedLibraryFile"}, {"z", "2"}}));
  EXPECT_STREQ((++it)->attribute("val").value(), "second");
  EXPECT_NE(xml_read_bytes(settings).find("\n  <VALUE name=\"x\" val=\"1\""), std::string::npos);
  // A temporary or backup file left beside the settings would fail this check.
  for (const auto& e : fs::directory_iterator(settings.parent_path())) {
    EXPECT_EQ(e.path().filename(), "rekordbox3.settings");
  }
  // No matching value, or a malformed file: the file is not rewritten.
  for (const std::string& content : {std::string("<PROPERTIES><VALUE name=\"y\"/></PROPERTIES>"), std::string("<PROPERTIES><VALUE")}) {
    std::ofstream(settings, std::ios::binary | std::ios::trunc) << content;
    const auto r = exports::_update_rekordbox_settings("/Users/dj/Set.xml");
    EXPECT_NE(r.status, "updated");
    EXPECT_EQ(xml_read_bytes(settings), content);
  }
  fs::remove(settings);
  // An absent file has its own status, apart from a refusal.
  EXPECT_EQ(exports::_update_rekordbox_settings("/Users/dj/Set.xml").status, "no_settings_file");
}

}  // namespace
