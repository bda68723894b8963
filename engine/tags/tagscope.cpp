/*
 * Works out a track's tempo, Camelot key and energy from its file name or from its tags. The tag
 * functions work on a TagFile from tagreader::read_file: tempo and key come from the normalised
 * view first and the raw view second, while energy is searched in the raw view alone. Each search
 * runs through its sources in a fixed order, so moving a block or a list element changes which
 * value wins. The functions that take a path or a TagFile turn exceptions into empty results, so
 * callers see an unreadable file as one without data. read_tag_snapshot reads the file once and
 * hands the same TagFile to both searches.
 */
#include "tags/tagscope.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

// Must come before the include: pcre2.h uses it to map the plain pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/textfmt.hpp"
#include "key/camelot.hpp"

namespace tagscope {

namespace {

using tagreader::Entry;
using tagreader::RawTags;
using tagreader::TagFile;

// ---- regular expressions -------------------------------------------------------

// A compiled pattern with Unicode rules: "\d" any decimal digit, "\s" any
// white space, "\b" between Unicode word and non-word characters. Bytes that
// are not valid UTF-8 in a subject never match anything.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern, bool caseless = false) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (caseless) flags |= PCRE2_CASELESS;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
    // The patterns are constants of this file, so a failed compile is a programming error and
    // surfaces on the first use of that pattern.
    if (code_ == nullptr) throw std::logic_error("bad pattern: " + std::string(pattern));
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns the compiled code and frees it in its destructor; a copy would free the same
  // code twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Both views point into the subject passed to search or match, so that text must outlive the
  // groups. A group that took no part in the match is empty.
  struct Groups {
    std::string_view g1, g2;
  };

  // Leftmost match anywhere in the subject.
  std::optional<Groups> search(std::string_view subject) const { return run(subject, 0); }
  // A match that starts at the first character.
  std::optional<Groups> match(std::string_view subject) const { return run(subject, PCRE2_ANCHORED); }

 private:
  std::optional<Groups> run(std::string_view subject, std::uint32_t options) const {
    struct Data {
      // Frees the match data on every way out of run. Because it is created per call, a shared
      // const Pattern carries no state from one match to the next.
      pcre2_match_data* p;
      ~Data() { pcre2_match_data_free(p); }
    } data{pcre2_match_data_create_from_pattern(code_, nullptr)};
    if (data.p == nullptr) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                               data.p, nullptr);
    // Negative results cover both "no match" and matching errors such as an exceeded limit;
    // callers see the two alike.
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.p);
    auto group = [&](int i) -> std::string_view {
      // rc is one more than the highest group that was set. For a pattern with a single group it
      // is 2, so g2 comes back empty without the offsets being read beyond their end.
      if (i >= rc || ov[2 * i] == PCRE2_UNSET) return {};
      return subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    };
    return Groups{group(1), group(2)};
  }

  pcre2_code* code_ = nullptr;
};

// BPM-first and code-first layouts, a code anywhere, a tempo anywhere, a
// whole text that is a code.
const Pattern& bpm_first_layout() {
  // "128 - 8A - Title" gives g1 "128" and g2 "8A". The second dash is required, so "128 - 8A"
  // alone does not match this layout. Hyphen and en dash are both accepted.
  static const Pattern p("^(\\d{2,3})\\s*[-\u2013]\\s*((?:1[0-2]|[1-9])[aAbB])\\s*[-\u2013]");
  return p;
}
const Pattern& code_first_layout() {
  // The groups are in the opposite order to the layout above: "8A - 128 - Title" gives the code in
  // g1 and the tempo in g2.
  static const Pattern p("^((?:1[0-2]|[1-9])[aAbB])\\s*[-\u2013]\\s*(\\d{2,3})\\s*[-\u2013]");
  return p;
}
const Pattern& code_anywhere() {
  // The word boundaries keep "8A" from being found inside "18A" or "8Am". An underscore counts as
  // a word character, so "8A_mix" does not match either.
  static const Pattern p("\\b((?:1[0-2]|[1-9])[aAbB])\\b");
  return p;
}
const Pattern& tempo_anywhere() {
  // Accepts whole numbers from 60 to 199. The boundaries refuse parts of longer numbers such as
  // "1999", and the leftmost hit wins: "99 Ways 128" gives 99.
  static const Pattern p("\\b(1[0-9]{2}|[6-9][0-9])\\b");
  return p;
}
const Pattern& whole_code() {
  static const Pattern p("^((?:1[0-2]|[1-9])[aAbB])$");
  return p;
}
// Energy in comments: "Energy: 6", "energy 7", and "8A - 7" at the end.
const Pattern& comment_energy_word() {
  // "Energy: 6.5" gives "6.5" and "energy 7/10" gives "7". The number has to follow the word
  // directly, so "energy level 7" does not match.
  static const Pattern p("\\benergy\\s*[:\\-]?\\s*(\\d+(?:\\.\\d+)?)\\b", /*caseless=*/true);
  return p;
}
const Pattern& comment_energy_after_code() {
  // The number must end the text: "8A - 7" gives "7", while "8A - 7 - remix" gives nothing.
  static const Pattern p("\\b(?:1[0-2]|[1-9])[aAbB]\\b\\s*[-\u2013]\\s*(\\d+(?:\\.\\d+)?)\\s*$", /*caseless=*/true);
  return p;
}

// ---- text helpers ---------------------------------------------------------------

// Any Unicode decimal digit replaced by its ASCII digit.
std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one character, or past an ill-formed sequence, for which c becomes negative.
    // Such bytes fail the test below and are copied unchanged, so the function never drops input.
    U8_NEXT(s, i, n, c);
    if (c >= 0x80 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(c)));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Decimal value of a run of (Unicode) digits.
int digits_value(std::string_view digits) {
  // Expects only digits, and few of them: the callers pass groups of two or three digits, so the
  // value stays at or below 999 and cannot overflow. "128" builds up as 1, 12, 128.
  int value = 0;
  for (char c : ascii_digits(digits)) value = value * 10 + (c - '0');
  return value;
}

using textfmt::valid_utf8;

// A captured code with its letter in upper case; no value when it is not one
// of the 24 codes.
std::optional<std::string> normalise_code(std::string_view captured) {
  // back() below needs at least one character.
  if (captured.empty()) return std::nullopt;
  std::string code(captured);
  char& letter = code.back();
  if (letter == 'a') letter = 'A';
  if (letter == 'b') letter = 'B';
  // The set has upper-case letters only, so the letter is changed first: "8a" is looked up as
  // "8A".
  if (!camelot::VALID_CAMELOT.contains(code)) return std::nullopt;
  return code;
}

std::optional<std::string> whole_code_of(std::string_view text) {
  auto m = whole_code().match(text);
  if (!m) return std::nullopt;
  return normalise_code(m->g1);
}

// A whole code, else a note name ("Am", "F#m", "Ebm"); no value otherwise.
std::optional<std::string> key_from_text(std::string_view text) {
  // The code is tried first and has its letter case corrected; only a text that is no whole code
  // goes on to the note names.
  if (auto code = whole_code_of(text)) return code;
  return camelot::note_name_to_camelot(text);
}

std::optional<int> bpm_in_range(std::string_view text, int lo, int hi) {
  auto x = detail::parse_bpm_text(text);
  // Both limits are inclusive and apply to the rounded value. The test also makes the cast below
  // well defined, since converting a double outside the range of int is not.
  if (!x || *x < lo || *x > hi) return std::nullopt;
  return static_cast<int>(*x);
}

MetadataTriple triple(std::optional<int> bpm, std::optional<std::string> code, std::string_view label) {
  // Without a value there is no label either, so a filled source always means that a tempo or a
  // code was found.
  if (!bpm && !code) return {};
  return MetadataTriple{bpm, std::move(code), std::string(label)};
}

// The JSON object inside a Mixed In Key object frame: Base64 text of UTF-8
// JSON. No value for anything else.
std::optional<nlohmann::json> mik_object(const std::optional<tagreader::Bytes>& data) {
  // Payloads of ten bytes or fewer are refused before any decoding.
  if (!data || data->size() <= 10) return std::nullopt;
  auto decoded = detail::decode_base64_lenient(*data);
  if (!decoded || !valid_utf8(*decoded)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object. Broken
  // JSON, arrays and bare numbers therefore all leave through the next line.
  nlohmann::json parsed = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// ---- BPM and key from tags ----------------------------------------------------------

MetadataTriple tags_triple(const std::optional<TagFile>& file) {
  // The raw entries are not consulted when the normalised view is empty. A file whose only tag is
  // a comment "8A - 7" ends here, because comments are not part of that view.
  if (!file || file->normalised.empty()) return {};
  std::optional<int> bpm;
  std::optional<std::string> key;

  // Normalised fields.
  for (std::string_view name : {"bpm", "tbpm"}) {
    const auto* values = file->normalised.find(name);
    if (values == nullptr || values->empty()) continue;
    // The assignment inside the condition is intended: a value that is missing or out of range
    // leaves bpm empty, and the next name is tried.
    if ((bpm = bpm_in_range(values->front(), BPM_MIN, BPM_MAX))) break;
  }
  for (std::string_view name : {"key", "initialkey", "tkey"}) {
    const auto* values = file->normalised.find(name);
    if (values == nullptr || values->empty()) continue;
    // Works like the tempo loop: the first name whose first text is a usable key ends the search.
    if ((key = key_from_text(textfmt::strip(values->front())))) break;
  }
  // With both values known the raw view is not needed. Otherwise the search continues there, and
  // the value already found is carried along.
  if (bpm && key) return triple(bpm, key, SOURCE_TAGS);

  // Raw entries.
  if (!file->raw || file->raw->empty()) return {};
  const RawTags& raw = *file->raw;
  if (!bpm) {
    const Entry* tempo = raw.find("TBPM");
    if (tempo != nullptr && !tempo->empty()) {
      // Raw tempos have limits of their own, which apply only when the normalised view gave no
      // tempo.
      if (auto text = tempo->first_text()) bpm = bpm_in_range(*text, RAW_BPM_MIN, RAW_BPM_MAX);
    }
  }

  const Entry* key_entry = raw.find("TKEY");
  // "KEY" stands in only for a missing or empty "TKEY". A "TKEY" with unusable text does not lead
  // to it; the search goes on with the key object.
  if (key_entry == nullptr || key_entry->empty()) key_entry = raw.find("KEY");
  if (key_entry != nullptr && !key_entry->empty()) {
    if (auto text = key_entry->first_text()) {
      // A key found here wins over one from the normalised view and ends the search, even when no
      // tempo is known.
      if (auto code = key_from_text(textfmt::strip(*text))) return triple(bpm, code, SOURCE_TAGS);
    }
  }

  if (const Entry* object = raw.find("GEOB:Key")) {
    try {
      if (auto json = mik_object(object->data)) {
        std::string k;
        if (auto it = json->find("key"); it != json->end()) k = it->get<std::string>();  // throws unless text
        if (auto code = key_from_text(k)) return triple(bpm, code, SOURCE_TAGS);
      }
    } catch (const std::exception&) {
      // A malformed key object is ignored; the comment is read next.
    }
  }

  const Entry* comment = raw.find("COMM:eng");
  if (comment == nullptr || comment->empty()) comment = raw.find("COMM");
  if (comment != nullptr && !comment->empty()) {
    if (auto text = comment->first_text()) {
      if (auto m = code_anywhere().search(*text)) {
        // A code in the comment replaces a key found earlier, but a comment without a valid code
        // leaves that key in place.
        if (auto code = normalise_code(m->g1)) key = code;
      }
    }
  }
  return triple(bpm, key, SOURCE_TAGS);
}

// ---- energy from tags ---------------------------------------------------------------

EnergyReading energy_found(double level, std::string_view source) { return {level, std::string(source)}; }

// Parses with the scale that the label's convention uses.
std::optional<double> parse_for_label(std::string_view text, std::string_view label) {
  // The label decides the scale as well as the source name: "EnergyLevel" is read on the rekordbox
  // scale, "Energy Level" and "Energy" on the standard one.
  if (detail::energy_tag_source(label) == ENERGY_SOURCE_REKORDBOX) return parse_rekordbox_energy(text);
  return parse_standard_energy(text);
}

std::optional<double> parse_value(const tagreader::Value& value, std::string_view label) {
  auto text = tagreader::text_of(value);
  if (!text) return std::nullopt;
  return parse_for_label(*text, label);
}

// Keys of user text frames are matched exactly, so each accepted spelling is listed. The order is
// the priority when a file carries more than one.
constexpr std::array<std::string_view, 9> kTextFrameDescriptions = {
    "Energy Level", "EnergyLevel", "energy level", "energylevel", "ENERGY LEVEL",
    "ENERGYLEVEL",  "Energy",      "ENERGY",       "energy"};
// Formats that ignore case are served by the first three names; the upper-case ones matter where
// names are exact.
constexpr std::array<std::string_view, 6> kPlainFields = {"energy level", "energylevel",  "energy",
                                                          "ENERGY LEVEL", "ENERGYLEVEL", "ENERGY"};
constexpr std::array<std::string_view, 3> kFreeformItems = {"----:com.apple.iTunes:Energy Level",
                                                            "----:com.apple.iTunes:EnergyLevel",
                                                            "----:com.apple.iTunes:ENERGY"};
constexpr std::array<std::string_view, 6> kCommentKeys = {"COMM:eng", "COMM",     "comment",
                                                          "comments", "COMMENT", "COMMENTS"};

// Returns the first level that parses, in the order user text, ratings, plain fields, freeform
// items, comments, key software object. An entry that exists but holds no usable number does not
// stop the search; the next candidate is tried.
EnergyReading energy_search(const RawTags& raw) {
  // User text frames.
  for (std::string_view description : kTextFrameDescriptions) {
    const Entry* entry = raw.find("TXXX:" + std::string(description));
    if (entry == nullptr) continue;
    const std::string text = entry->first_text().value_or("");
    if (auto level = parse_for_label(text, description)) return energy_found(*level, detail::energy_tag_source(description));
  }

  // Ratings, in the order stored.
  for (const auto& [key, entry] : raw.entries()) {
    // rfind with position 0 tests only the start of the key, so it serves as a "starts with"
    // check.
    if (key.rfind("POPM", 0) != 0) continue;
    try {
      const int rating = entry.rating.value_or(0);
      // A missing rating counts as 0, and 0 is taken as unrated, so the next rating frame gets its
      // turn.
      if (rating <= 0) continue;
      // Maps 1..255 onto a scale up to 10: 196 gives 7.686, rounded to 7.7, and 255 gives 10.
      double level = static_cast<double>(rating) / 255.0 * 10.0;
      // Ratings from 1 to 25 come out below 1 (25 gives 0.98) and are raised to the lowest level.
      if (!(level > 1.0)) level = 1.0;
      return energy_found(textfmt::round_to(level, 1), ENERGY_SOURCE_TAG);
    } catch (const std::exception&) {
      continue;
    }
  }

  // Plain fields.
  for (std::string_view name : kPlainFields) {
    const Entry* entry = raw.find(name);
    // An entry may exist with only a rating or a payload, so values must be checked before
    // front().
    if (entry == nullptr || entry->values.empty()) continue;
    if (auto level = parse_value(entry->values.front(), name)) return energy_found(*level, detail::energy_tag_source(name));
  }

  // MP4 freeform items: UTF-8 bytes or text.
  for (std::string_view name : kFreeformItems) {
    const Entry* entry = raw.find(name);
    if (entry == nullptr || entry->values.empty()) continue;
    const tagreader::Value& first = entry->values.front();
    std::string text;
    if (const auto* bytes = std::get_if<tagreader::BytesValue>(&first)) {
      // Bytes that are not valid UTF-8 cannot be read as text; the next item name is tried.
      if (!valid_utf8(bytes->bytes)) continue;
      text = bytes->bytes;
    } else {
      text = tagreader::text_of(first).value_or("");
    }
    // The whole item name serves as the label. It contains "EnergyLevel" or not, and that alone
    // picks the scale, as with the user text frames.
    if (auto level = parse_for_label(textfmt::strip(text), name)) return energy_found(*level, detail::energy_tag_source(name));
  }

  // Comments: every value of the entry, both patterns.
  for (std::string_view key : kCommentKeys) {
    const Entry* entry = raw.find(key);
    if (entry == nullptr) continue;
    for (const tagreader::Value& value : entry->values) {
      auto text = tagreader::text_of(value);
      if (!text) continue;
      const std::string_view item = textfmt::strip(*text);
      // For each value the word pattern goes first, so "Energy 5 8A - 7" gives 5. The second
      // pattern is tried when the first finds nothing or finds a number that is out of range.
      for (const Pattern* pattern : {&comment_energy_word(), &comment_energy_after_code()}) {
        auto m = pattern->search(item);
        if (!m) continue;
        if (auto level = parse_standard_energy(m->g1)) return energy_found(*level, ENERGY_SOURCE_MIXEDINKEY);
      }
    }
  }

  // Mixed In Key's energy object.
  if (const Entry* object = raw.find("GEOB:Energy")) {
    try {
      if (auto json = mik_object(object->data)) {
        auto it = json->find("energyLevel");
        if (it != json->end() && !it->is_null()) {
          // A number or a numeric text; a number's JSON text reads back exactly.
          std::optional<double> level;
          // Numbers are turned into text so that they pass the same parser and range check as
          // strings: 7 and "7" give the same level. Other JSON types leave level empty.
          if (it->is_string()) level = parse_standard_energy(it->get_ref<const std::string&>());
          else if (it->is_number()) level = parse_standard_energy(it->dump());
          if (level) return energy_found(*level, ENERGY_SOURCE_MIXEDINKEY);
        }
      }
    } catch (const std::exception&) {
      // A malformed energy object gives nothing.
    }
  }
  return {};
}

}  // namespace

// ---- public operations ---------------------------------------------------------------

MetadataTriple extract_from_filename(std::string_view stem) {
  // The two layouts match from the first character, so white space in front would hide them. The
  // result views into stem and is used only while stem is alive.
  const std::string_view s = textfmt::strip(stem);
  if (auto m = bpm_first_layout().match(s)) {
    const int bpm = digits_value(m->g1);
    auto code = normalise_code(m->g2);
    // A layout that matches with a tempo outside the limits does not end the search; the other
    // layout and then the free search still run.
    if (bpm >= BPM_MIN && bpm <= BPM_MAX && code) return triple(bpm, code, SOURCE_FILENAME);
  }
  if (auto m = code_first_layout().match(s)) {
    auto code = normalise_code(m->g1);
    const int bpm = digits_value(m->g2);
    if (bpm >= BPM_MIN && bpm <= BPM_MAX && code) return triple(bpm, code, SOURCE_FILENAME);
  }
  // Code and tempo are looked for independently, so their order and the text between them do not
  // matter: "Title 8A 128" gives 8A and 128.
  auto code_match = code_anywhere().search(stem);
  auto tempo_match = tempo_anywhere().search(stem);
  // A code is returned without a tempo only when no tempo-like number was found at all. If one was
  // found but lies outside the limits, the result is empty. A tempo without a code also gives
  // nothing.
  if (code_match && tempo_match) {
    auto code = normalise_code(code_match->g1);
    const int bpm = digits_value(tempo_match->g1);
    if (bpm >= BPM_MIN && bpm <= BPM_MAX && code) return triple(bpm, code, SOURCE_FILENAME);
  } else if (code_match) {
    if (auto code = normalise_code(code_match->g1)) return triple(std::nullopt, code, SOURCE_FILENAME);
  }
  return {};
}

MetadataTriple extract_from_tag_file(const std::optional<TagFile>& file) {
  try {
    return tags_triple(file);
  } catch (const std::exception&) {
    return {};
  }
}

MetadataTriple extract_from_tags(const std::filesystem::path& file_path) {
  // read_file throws for files it cannot open or read and gives no value for content it does not
  // recognise; callers get an empty triple in both cases.
  try {
    return extract_from_tag_file(tagreader::read_file(file_path));
  } catch (const std::exception&) {
    return {};
  }
}

EnergyReading extract_energy_from_tag_file(const std::optional<TagFile>& file) {
  // Only the raw view is needed here. Unlike the search for tempo and key, this one also runs when
  // the normalised view is empty.
  if (!file || !file->raw) return {};
  try {
    return energy_search(*file->raw);
  } catch (const std::exception&) {
    return {};
  }
}

// The unnamed tag argument only selects this overload, which reports the source too. The overload
// without it calls this one and keeps just the level.
EnergyReading extract_energy_from_tags(const std::filesystem::path& file_path, WithSource) {
  try {
    return extract_energy_from_tag_file(tagreader::read_file(file_path));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<double> extract_energy_from_tags(const std::filesystem::path& file_path) {
  return extract_energy_from_tags(file_path, with_source).level;
}

std::optional<double> parse_standard_energy(std::string_view raw) {
  return detail::parse_numeric_energy(raw, ENERGY_MAX);
}

std::optional<double> parse_standard_energy(double raw) {
  // Goes through text so that a number from a caller obeys exactly the same range and rounding as
  // one from a tag.
  return parse_standard_energy(textfmt::format_double(raw));
}

std::optional<double> parse_rekordbox_energy(std::string_view raw) {
  // The limit applies to the raw value, before it is multiplied up to the common scale.
  return detail::parse_numeric_energy(raw, REKORDBOX_ENERGY_MAX, REKORDBOX_ENERGY_MULTIPLIER);
}

std::optional<double> parse_rekordbox_energy(double raw) {
  return parse_rekordbox_energy(textfmt::format_double(raw));
}

TagSnapshot read_tag_snapshot(const std::filesystem::path& file_path, SnapshotOptions options) {
  std::optional<TagFile> file;
  try {
    // The length is read only on request because it costs extra time. After an exception file
    // stays empty, and both extractors accept that and return empty results.
    file = tagreader::read_file(file_path, {.read_length = options.include_duration});
  } catch (const std::exception&) {
    // Unreadable: every value stays absent.
  }
  const MetadataTriple tags = extract_from_tag_file(file);
  const EnergyReading energy = extract_energy_from_tag_file(file);

  TagSnapshot snap;
  snap.bpm = tags.bpm;
  // The snapshot puts its own label here in place of the one in the triple; the energy source
  // below is passed on as found.
  if (snap.bpm) snap.bpm_source = std::string(SNAPSHOT_SOURCE);
  snap.camelot = tags.camelot;
  if (snap.camelot && !snap.camelot->empty()) snap.key_source = std::string(SNAPSHOT_SOURCE);
  snap.energy = energy.level;
  snap.energy_source = energy.source;
  if (options.include_duration && file && file->length_seconds) {
    snap.duration_ms = detail::duration_ms_from_seconds(*file->length_seconds);
  }
  return snap;
}

// ---- helpers with their own rules -------------------------------------------------------

namespace detail {

std::optional<double> parse_numeric_energy(std::string_view raw, double maximum, double multiplier) {
  auto x = textfmt::parse_double(ascii_digits(raw));
  // The condition is written as a negation so that NaN is refused too, since every comparison with
  // it is false. With a maximum of 5 and a multiplier of 2, "3.5" gives 7.0 and "6" gives nothing.
  if (!x || !(*x >= 1.0 && *x <= maximum)) return std::nullopt;
  return textfmt::round_to(*x * multiplier, 1);
}

std::string energy_tag_source(std::string_view label) {
  std::string folded;
  icu::UnicodeString::fromUTF8(icu::StringPiece(label.data(), static_cast<std::int32_t>(label.size())))
      .foldCase()
      .toUTF8String(folded);
  // Case folding makes "EnergyLevel" and "ENERGYLEVEL" the same. The spelling with a space does
  // not contain the joined one, so the two tests stay apart, and a plain "energy" falls through to
  // the last line.
  if (folded.find("energylevel") != std::string::npos) return std::string(ENERGY_SOURCE_REKORDBOX);
  if (folded.find("energy level") != std::string::npos) return std::string(ENERGY_SOURCE_MIXEDINKEY);
  return std::string(ENERGY_SOURCE_TAG);
}

std::optional<double> parse_bpm_text(std::string_view text) {
  auto x = textfmt::parse_double(ascii_digits(text));
  // Infinity and NaN are refused here, so callers can compare the result and convert it without a
  // check of their own.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return textfmt::round_half_even(*x);
}

std::optional<std::int64_t> duration_ms_from_seconds(double seconds) {
  // The negated test also catches NaN. Zero and negative lengths count as unknown.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return std::nullopt;
  const double ms = textfmt::round_half_even(seconds * 1000.0);
  // Keeps the cast within the range of a 64-bit integer, which ends near 9.22e18. A product that
  // overflowed to infinity is stopped here as well.
  if (ms >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// Collects 6 bits per character and writes a byte as soon as 8 are there; left holds the bits not
// yet written and quad the position in the group of four. "TWFu" has the values 19, 22, 5 and 46
// and gives 77, 97 and 110, which is "Man".
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  auto sextet = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Padding ends the data once the group is complete.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = sextet(c);
    // Characters outside the alphabet, such as line breaks, are skipped without changing the group
    // or the padding count.
    if (v < 0) continue;
    // A data character after an incomplete padding cancels it, so the count starts again at the
    // next "=".
    pads = 0;
    switch (quad) {
      case 0: left = static_cast<unsigned>(v); quad = 1; break;
      case 1: out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4))); left = v & 0x0F; quad = 2; break;
      case 2: out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2))); left = v & 0x03; quad = 3; break;
      default: out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v))); left = 0; quad = 0; break;
    }
  }
  // A group left open without its padding refuses the whole text, including bytes already decoded:
  // "TWE" gives no value. Input that ends on a full group needs no padding, and empty input gives
  // an empty string.
  if (quad != 0) return std::nullopt;
  return out;
}

}  // namespace detail

}  // namespace tagscope
