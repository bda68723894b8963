// djay Pro's media library (`MediaLibrary.db`, SQLite), read strictly
// read-only: the decoder of the archived records kept in its `data` column,
// the layout check, the values djay stored (BPM, manual BPM, key) turned into
// connector records matched to local files (through the stored locations or,
// for tracks without one, djay's own title identity), and a bounded
// readiness probe.
//
// Every call opens its own read-only connection, reads one snapshot inside a
// single read transaction ("BEGIN", never committed) and closes the
// connection on every path. Every failure raised here is a
// deckbridge::ConnectorProbeFailure with "unsupported_schema" (a layout or
// bound not accepted) or "malformed" (content that does not decode or fit).
//
// Units: djay_vault_archive.cpp (archive decoder and pure value rules),
// djay_vault.cpp (schema check, record loading, title identity, probe).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"

struct sqlite3;

namespace djay_vault {

namespace fs = std::filesystem;

// ---- Constants ------------------------------------------------------------------------------

inline constexpr std::size_t MAX_BLOB_BYTES = 4194304;  // largest archived record, inclusive
inline constexpr std::int64_t MAX_RECORDS = 200000;     // most records taken from one library
inline constexpr std::size_t kHeaderBytes = 20;         // magic and three header words
inline constexpr std::size_t kMinBlobBytes = 21;
inline constexpr std::string_view kMagic{"TSAF\x03\x00\x03\x00", 8};
inline constexpr std::size_t kMaxInlineStringBytes = 32768;
inline constexpr std::uint32_t kMaxShortArray = 1024;  // tag 11
inline constexpr int kMaxDepth = 16;
inline constexpr int kObjectRounds = 1024;  // so at most 1,023 fields besides "_class"

// Value tags of the archive.
inline constexpr unsigned char kTagInlineString = 8;
inline constexpr unsigned char kTagStringRef = 5;
inline constexpr unsigned char kTagFloat32 = 19;
inline constexpr unsigned char kTagFloat64 = 20;
inline constexpr unsigned char kTagArrayShort = 11;
inline constexpr unsigned char kTagArrayChildren = 12;
inline constexpr unsigned char kTagArrayItems = 27;
inline constexpr unsigned char kTagUrl = 33;
inline constexpr unsigned char kTagObject = 43;

inline constexpr std::string_view kLocationClass = "ADCMediaItemLocation";
inline constexpr std::string_view kTitleIdClass = "ADCMediaItemTitleID";
inline constexpr std::string_view kSource = "djay-vault";

// djay's key signature index (0..23) to its Camelot code.
inline constexpr std::array<std::string_view, 24> DJAY_CAMELOT_KEYS{
    "8B", "8A", "3B", "3A", "10B", "10A", "5B", "5A", "12B", "12A", "7B", "7A",
    "2B", "2A", "9B", "9A", "4B",  "4A",  "11B", "11A", "6B", "6A", "1B", "1A"};

// Seconds by which a file's length may differ from the stored one (inclusive).
inline constexpr double IDENTITY_DURATION_TOLERANCE = 0.25;
inline constexpr int kProbeSampleRows = 64;

// ---- Archive values ---------------------------------------------------------------------------

struct ArchiveValue;

// An object: "_class" first, then the fields in archive order.
struct ArchiveObject {
  std::vector<std::pair<std::string, ArchiveValue>> entries;
  // The value under `key`, or null.
  const ArchiveValue* find(std::string_view key) const;
  // The class name (the text under "_class").
  const std::string& class_name() const;
};

// A text, a 64-bit float, a list or an object; never an integer, a flag or
// null. Texts are shared, so a string reference repeated many times costs
// one pointer each, not one copy each.
struct ArchiveValue {
  using Text = std::shared_ptr<const std::string>;
  std::variant<Text, double, std::vector<ArchiveValue>, ArchiveObject> v;

  const std::string* text() const {
    const Text* t = std::get_if<Text>(&v);
    return t ? t->get() : nullptr;
  }
  const double* number() const { return std::get_if<double>(&v); }
  const std::vector<ArchiveValue>* list() const { return std::get_if<std::vector<ArchiveValue>>(&v); }
  const ArchiveObject* object() const { return std::get_if<ArchiveObject>(&v); }
};

// Decodes one archived record and checks that it is exactly one object of
// `expected_class`. ConnectorProbeFailure "malformed" or "unsupported_schema".
ArchiveObject read_djay_archive(std::string_view data, std::string_view expected_class);
inline ArchiveObject read_djay_archive(const std::string& data, std::string_view expected_class) {
  return read_djay_archive(std::string_view(data), expected_class);
}
// The same for a stored column value: anything but bytes is "malformed".
ArchiveObject read_djay_archive(const deckshelf::Value& data, std::string_view expected_class);

// ---- Value rules --------------------------------------------------------------------------------

// A Camelot code for an integral index 0..23 (integer or real, never a flag).
std::optional<std::string> djay_key_to_camelot(const deckshelf::Value& value);
// A BPM from 20 to 300 inclusive (integer or real, never a flag), unrounded.
std::optional<double> _bpm(const deckshelf::Value& value);
// An absolute local path (Windows or POSIX form) for a "file:" URI; no value
// for other schemes, queries, fragments, NUL bytes or relative results.
std::optional<std::string> _file_path(std::string_view uri);
std::optional<std::string> _file_path(const ArchiveValue& uri);

// Counts of the rows one load leaves out, by failure code in first-noted order.
struct _SkippedRecords {
  std::int64_t decoded = 0;
  std::vector<std::pair<std::string, std::int64_t>> reasons;
  void note(const std::string& code);
  void set(const std::string& code, std::int64_t count);
};

// The result of one load: the records and a copy of the skipped counts.
class DjayRecords {
 public:
  DjayRecords() = default;
  DjayRecords(std::vector<deckbridge::ConnectorRecord> records,
              std::vector<std::pair<std::string, std::int64_t>> skipped = {})
      : records_(std::move(records)), skipped_(std::move(skipped)) {}
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const deckbridge::ConnectorRecord& operator[](std::size_t i) const { return records_[i]; }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }
  const std::vector<deckbridge::ConnectorRecord>& records() const { return records_; }
  const std::vector<std::pair<std::string, std::int64_t>>& skipped() const { return skipped_; }

 private:
  std::vector<deckbridge::ConnectorRecord> records_;
  std::vector<std::pair<std::string, std::int64_t>> skipped_;
};

// The most frequent code; among equals, the one seen first.
std::string most_frequent_code(const std::vector<std::pair<std::string, std::int64_t>>& counts);

// ---- Library reading -------------------------------------------------------------------------

// The set of all table names, after checking that `database2` and the
// analysed-data index exist with the columns the readers query.
// ConnectorProbeFailure "unsupported_schema" otherwise.
std::set<std::string> _validate_schema(sqlite3* connection);

// djay's title identity: MD5 (lower-case hex) of lower(title) TAB
// lower(artist) TAB whole seconds (halves up). No value for an empty title,
// a tab, line feed, carriage return or NUL in either text, text that is not
// UTF-8, or a duration that is not a positive finite number.
std::optional<std::string> djay_title_id(std::string_view title, std::string_view artist, double duration);
// The same for archived fields: title and artist must be texts, the duration a number.
std::optional<std::string> djay_title_id(const ArchiveValue* title, const ArchiveValue* artist,
                                         const ArchiveValue* duration);

// (title identity, stream length in seconds) of an audio file, or no value
// when the file is missing, unreadable, not audio or has no title.
std::optional<std::pair<std::string, double>> _read_file_identity(const std::string& path);

// Records for requested files that the library knows only by title identity.
using ManualBpms = std::map<std::string, deckshelf::Value>;
std::vector<deckbridge::ConnectorRecord> _unlocated_records(sqlite3* connection, const ManualBpms& manual,
                                                            const std::vector<std::string>& file_paths,
                                                            _SkippedRecords& skipped);

// Every distinct file path with a BPM or key, and the counts of what was left out.
DjayRecords load_djay_records(const fs::path& db_path, const std::vector<std::string>& file_paths = {});

// (analysed tracks, whether the analysed-data index has any row), from the
// schema, two small queries and at most 64 decoded location records.
std::pair<std::int64_t, bool> probe_djay_readiness(const fs::path& db_path);

}  // namespace djay_vault
