// The archive decoder and the pure value rules of the djay library reader.
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "connectors/djay_vault.hpp"
#include "core/textfmt.hpp"

namespace djay_vault {

using deckbridge::ConnectorProbeFailure;

namespace {

[[noreturn]] void malformed() { throw ConnectorProbeFailure("malformed"); }
[[noreturn]] void unsupported_archive() { throw ConnectorProbeFailure("unsupported_schema"); }

using textfmt::valid_utf8;

// One decoder per blob; the offset only grows and the string table only
// fills. Nothing read from the blob sizes an allocation in advance.
class Archive {
 public:
  explicit Archive(std::string_view data) : data_(data) {
    // The size test comes first, so a blob of the wrong length is malformed whatever it begins
    // with; only one of acceptable size can fail on its magic as unsupported_schema.
    if (data.size() < kMinBlobBytes || data.size() > MAX_BLOB_BYTES) malformed();
    if (data.substr(0, kMagic.size()) != kMagic) unsupported_archive();
  }

  ArchiveValue value(int depth = 0) {
    // The root is at depth 0 and whatever an object, array or URL holds is one deeper, so this
    // bounds the recursion before the tag is read.
    if (depth > kMaxDepth) malformed();
    const auto tag = static_cast<unsigned char>(take(1)[0]);
    switch (tag) {
      case kTagInlineString: return inline_string();
      case kTagStringRef: {
        // The index is one byte, so references reach only the first 256 strings. The result shares
        // the stored text and copies no characters.
        const auto index = static_cast<unsigned char>(take(1)[0]);
        if (index >= strings_.size()) malformed();
        return ArchiveValue{strings_[index]};
      }
      case kTagFloat32: {
        float f;
        const std::string_view b = aligned(4, 4);
        std::memcpy(&f, b.data(), 4);  // little-endian host
        return ArchiveValue{static_cast<double>(f)};
      }
      case kTagFloat64: {
        double d;
        const std::string_view b = aligned(8, 8);
        std::memcpy(&d, b.data(), 8);
        return ArchiveValue{d};
      }
      case kTagArrayShort:
      case kTagArrayChildren:
      case kTagArrayItems: {
        std::uint32_t count;
        std::memcpy(&count, aligned(4, 4).data(), 4);
        const std::uint64_t limit = tag == kTagArrayShort ? kMaxShortArray : static_cast<std::uint64_t>(MAX_RECORDS);
        if (count > limit) malformed();
        std::vector<ArchiveValue> items;
        // Each element uses up at least its tag byte, so a count larger than the blob can hold
        // ends as malformed in take().
        for (std::uint32_t i = 0; i < count; ++i) items.push_back(value(depth + 1));
        return ArchiveValue{std::move(items)};
      }
      case kTagUrl: {
        ArchiveValue inner = value(depth + 1);
        if (!inner.text()) malformed();
        if (take(1)[0] != '\0') malformed();
        return inner;
      }
      case kTagObject: return object(depth);
      default: unsupported_archive();
    }
  }

  bool at_end() const { return offset_ == data_.size(); }

 private:
  std::string_view take(std::size_t size) {
    // offset_ never passes the end, so the subtraction cannot wrap below zero. For the first call
    // this needs kMinBlobBytes to be at least kHeaderBytes.
    if (size > data_.size() - offset_) malformed();
    const std::string_view out = data_.substr(offset_, size);
    offset_ += size;
    return out;
  }

  // Zero padding up to a multiple of `alignment` (from the blob's first
  // byte), then `size` bytes.
  std::string_view aligned(std::size_t alignment, std::size_t size) {
    // At offset 25 with alignment 4 this is (4 - 1) % 4 = 3, so the payload starts at 28. At
    // offset 24 the outer remainder turns 4 into 0.
    const std::size_t padding = (alignment - offset_ % alignment) % alignment;
    for (char c : take(padding)) {
      if (c != '\0') malformed();
    }
    return take(size);
  }

  ArchiveValue inline_string() {
    // Look no further than one byte past the longest accepted string.
    const std::size_t window = std::min(data_.size() - offset_, kMaxInlineStringBytes + 1);
    const void* nul = std::memchr(data_.data() + offset_, 0, window);
    if (!nul) malformed();
    const auto n = static_cast<std::size_t>(static_cast<const char*>(nul) - (data_.data() + offset_));
    const std::string_view bytes = take(n);
    if (!valid_utf8(bytes)) malformed();
    take(1);
    auto text = std::make_shared<const std::string>(bytes);
    // A string's index is its place in reading order, so a text must be stored even when it is
    // empty or a repeat; leaving one out would shift later references.
    strings_.push_back(text);
    return ArchiveValue{std::move(text)};
  }

  // Reads the class name, then pairs with the value before its key, up to a zero byte. The name
  // becomes the first entry under _class, which class_name() relies on, and seeding the key set
  // with it keeps a field from using that name again.
  ArchiveValue object(int depth) {
    ArchiveValue name = value(depth + 1);
    if (!name.text()) malformed();
    ArchiveObject obj;
    std::unordered_set<std::string> keys{"_class"};
    obj.entries.emplace_back("_class", std::move(name));
    // The end byte takes a round too, so an object may have at most kObjectRounds - 1 fields.
    for (int round = 0; round < kObjectRounds; ++round) {
      if (offset_ >= data_.size()) malformed();
      if (data_[offset_] == '\0') {
        take(1);
        return ArchiveValue{std::move(obj)};
      }
      ArchiveValue field = value(depth + 1);
      ArchiveValue key = value(depth + 1);
      const std::string* k = key.text();
      if (!k || !keys.insert(*k).second) malformed();
      obj.entries.emplace_back(*k, std::move(field));
    }
    malformed();
  }

  std::string_view data_;
  // The bytes between the magic and this offset are never examined.
  std::size_t offset_ = kHeaderBytes;
  std::vector<ArchiveValue::Text> strings_;
};

std::optional<double> number_of(const deckshelf::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// ---- Archive ------------------------------------------------------------------------------------

const ArchiveValue* ArchiveObject::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Needs a first entry that holds a text, as object() builds it; calling this with no entries is
// undefined behaviour.
const std::string& ArchiveObject::class_name() const { return *entries.front().second.text(); }

ArchiveObject read_djay_archive(std::string_view data, std::string_view expected_class) {
  Archive archive(data);
  ArchiveValue root = archive.value(0);
  // Bytes left after the root make the blob malformed, even when the root itself was read in full.
  if (!archive.at_end()) malformed();
  ArchiveObject* obj = std::get_if<ArchiveObject>(&root.v);
  if (!obj || obj->class_name() != expected_class) malformed();
  return std::move(*obj);
}

ArchiveObject read_djay_archive(const deckshelf::Value& data, std::string_view expected_class) {
  const auto* blob = std::get_if<deckshelf::Blob>(&data);
  if (!blob) malformed();
  return read_djay_archive(std::string_view(blob->bytes), expected_class);
}

// ---- Values -------------------------------------------------------------------------------------

std::optional<std::string> djay_key_to_camelot(const deckshelf::Value& value) {
  const auto v = number_of(value);
  if (!v || !std::isfinite(*v) || std::trunc(*v) != *v) return std::nullopt;
  // The range is tested before the cast because converting a negative or oversized double to
  // size_t is undefined.
  if (*v < 0 || *v >= 24) return std::nullopt;
  return std::string(DJAY_CAMELOT_KEYS[static_cast<std::size_t>(*v)]);
}

std::optional<double> _bpm(const deckshelf::Value& value) {
  const auto v = number_of(value);
  if (!v || !std::isfinite(*v) || *v < 20.0 || *v > 300.0) return std::nullopt;
  return *v;
}

// Reasons stay in the order first seen, and a tie in most_frequent_code goes to the earlier one.
void _SkippedRecords::note(const std::string& code) {
  for (auto& [k, n] : reasons) {
    if (k == code) {
      ++n;
      return;
    }
  }
  reasons.emplace_back(code, 1);
}

void _SkippedRecords::set(const std::string& code, std::int64_t count) {
  for (auto& [k, n] : reasons) {
    if (k == code) {
      n = count;
      return;
    }
  }
  reasons.emplace_back(code, count);
}

std::string most_frequent_code(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  const std::pair<std::string, std::int64_t>* best = nullptr;
  for (const auto& entry : counts) {
    if (!best || entry.second > best->second) best = &entry;
  }
  return best ? best->first : std::string();
}

// ---- Title identity -----------------------------------------------------------------------------

std::optional<std::string> djay_title_id(std::string_view title, std::string_view artist, double duration) {
  if (title.empty()) return std::nullopt;
  for (std::string_view text : {title, artist}) {
    // The length 4 keeps the zero byte in the set. A tab must be refused because it joins the
    // parts: title "a\tb" with artist "c" would give the same digest as title "a" with artist
    // "b\tc".
    if (text.find_first_of(std::string_view("\t\n\r\0", 4)) != std::string_view::npos) return std::nullopt;
    if (!valid_utf8(text)) return std::nullopt;
  }
  if (!std::isfinite(duration) || duration <= 0) return std::nullopt;
  // The largest finite double prints as 309 digits, so 400 bytes hold it with its terminator.
  char seconds[400];
  // Halves go up: 214.5 gives 215, where %.0f on its own would round to the even 214.
  std::snprintf(seconds, sizeof seconds, "%.0f", std::floor(duration + 0.5));
  return md5_hex(textfmt::to_lower(title) + "\t" + textfmt::to_lower(artist) + "\t" + seconds);
}

// An absent artist gives no identity here, although an empty artist text is accepted.
std::optional<std::string> djay_title_id(const ArchiveValue* title, const ArchiveValue* artist,
                                         const ArchiveValue* duration) {
  const std::string* t = title ? title->text() : nullptr;
  const std::string* a = artist ? artist->text() : nullptr;
  const double* d = duration ? duration->number() : nullptr;
  if (!t || !a || !d) return std::nullopt;
  return djay_title_id(*t, *a, *d);
}

}  // namespace djay_vault
