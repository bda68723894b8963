// The archive format of djay's records: a tag-keeping decoder and an encoder
// that writes records byte for byte as djay stores them.
#include <cstring>
#include <unordered_map>

#include <openssl/rand.h>

#include "core/textfmt.hpp"
#include "writers/djay_listwright.hpp"

namespace djay_listwright {

namespace {

[[noreturn]] void bad(const std::string& what) { throw ArchiveFormatError(what); }

using textfmt::valid_utf8;

class Decoder {
 public:
  explicit Decoder(std::string_view data) : d_(data) {}

  // Decodes exactly one value after the header and insists that it ends where the data ends. The
  // header bytes are skipped unread; if the data is shorter than the header, the first byte()
  // throws.
  TypedValue root() {
    pos_ = kArchiveHeaderBytes;
    TypedValue v = value(0);
    if (pos_ != d_.size()) bad("trailing bytes");
    return v;
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= d_.size()) bad("read past the end");
    return static_cast<std::uint8_t>(d_[pos_++]);
  }
  // Rounds up to a multiple of n counted from the start of the archive, header included: 21
  // becomes 24 for n = 8, and 24 stays. The result may lie past the end, so need() has to follow
  // before anything is read.
  void align(std::size_t n) { pos_ = (pos_ + n - 1) / n * n; }
  void need(std::size_t n) {
    // The position is compared first because the sizes are unsigned: past the end, the subtraction
    // would wrap to a huge number and let the read through.
    if (pos_ > d_.size() || d_.size() - pos_ < n) bad("read past the end");
  }
  std::string text_of(const TypedValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* u = std::get_if<Url>(&v)) return u->text;
    bad("URL holds no text");
  }

  // Reads one tag and its payload, recursing for lists, URLs and objects. The depth limit keeps
  // nested input from exhausting the stack.
  TypedValue value(int depth) {
    if (depth > kMaxDepth) bad("depth");
    const std::uint8_t tag = byte();
    switch (tag) {
      case 8: {
        if (pos_ > d_.size()) bad("read past the end");
        const std::size_t end = d_.find('\0', pos_);
        if (end == std::string_view::npos) bad("unterminated text");
        std::string_view t = d_.substr(pos_, end - pos_);
        if (!valid_utf8(t)) bad("text is not UTF-8");
        pos_ = end + 1;
        // Each inline text takes the next number in reading order, whether it is a class, a field
        // name, a value or a URL's text. References count by that order, so no inline text may be
        // read without being recorded here.
        strings_.emplace_back(t);
        return strings_.back();
      }
      case 5: {
        const std::uint8_t i = byte();
        if (i >= strings_.size()) bad("reference to an unread text");
        return strings_[i];
      }
      case 19: {
        align(4);
        need(4);
        float f;
        std::memcpy(&f, d_.data() + pos_, 4);
        pos_ += 4;
        // Kept apart from a plain double so that encoding writes tag 19 and four bytes again, not
        // tag 20 and eight.
        return F32{static_cast<double>(f)};
      }
      case 20: {
        align(8);
        need(8);
        double x;
        std::memcpy(&x, d_.data() + pos_, 8);
        pos_ += 8;
        return x;
      }
      case 11:
      case 12:
      case 27: {
        align(4);
        need(4);
        std::uint32_t n;
        std::memcpy(&n, d_.data() + pos_, 4);
        pos_ += 4;
        auto list = std::make_shared<TList>();
        list->tag = tag;
        // Every element takes at least two bytes: the count cannot size memory on its own.
        list->items.reserve(std::min<std::size_t>(n, (d_.size() - std::min(pos_, d_.size())) / 2));
        // A count larger than the data ends in an exception, since every value consumes at least
        // its tag byte.
        for (std::uint32_t k = 0; k < n; ++k) list->items.push_back(value(depth + 1));
        return list;
      }
      case 33: {
        TypedValue inner = value(depth + 1);
        byte();
        return Url{text_of(inner)};
      }
      case 43: {
        auto obj = std::make_shared<Obj>();
        obj->cls = value(depth + 1);
        for (;;) {
          if (pos_ >= d_.size()) bad("read past the end");
          // Only peeked at: a zero ends the object, anything else is the tag of the next field's
          // value and must stay unread for value().
          if (d_[pos_] == '\0') break;
          TypedValue v = value(depth + 1);
          TypedValue name = value(depth + 1);
          obj->fields.emplace_back(std::move(name), std::move(v));
        }
        ++pos_;
        return obj;
      }
      default:
        bad("tag " + std::to_string(tag));
    }
  }

  std::string_view d_;
  std::size_t pos_ = 0;
  std::vector<std::string> strings_;
};

class Encoder {
 public:
  // Reserves the header before writing the value, so padding is measured from the archive's start
  // as the decoder measures it, and fills it in last, when the counts are known. The counters and
  // text positions are not reset, so an Encoder serves one archive.
  std::string finish(const TypedValue& root) {
    out_.assign(kArchiveHeaderBytes, '\0');
    value(root);
    std::memcpy(out_.data(), kMagic.data(), kMagic.size());
    put32(8, containers_);
    put32(12, 0);
    put32(16, inline_texts_);
    return std::move(out_);
  }

 private:
  void put32(std::size_t at, std::uint32_t v) {
    // Lowest byte first on any machine: 300 is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void pad(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back('\0');
  }
  // Writes "a", "b", "a" as two inline texts and then a reference to number 0. A reference has one
  // byte for the number, so a text first seen at position 256 or later is written inline again,
  // and that copy also takes a number, as it does in the decoder.
  void text(const std::string& t) {
    auto it = first_.find(t);
    if (it != first_.end() && it->second < 256) {
      out_.push_back(5);
      out_.push_back(static_cast<char>(it->second));
      return;
    }
    out_.push_back(8);
    out_ += t;
    out_.push_back('\0');
    first_.emplace(t, count_);  // keeps the first position of a repeated text
    ++count_;
    ++inline_texts_;
  }
  void value(const TypedValue& v) {
    if (const auto* u = std::get_if<Url>(&v)) {
      out_.push_back(33);
      text(u->text);
      out_.push_back('\0');
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      text(*s);
    } else if (const auto* f = std::get_if<F32>(&v)) {
      out_.push_back(19);
      pad(4);
      const float x = static_cast<float>(f->value);
      char b[4];
      std::memcpy(b, &x, 4);
      out_.append(b, 4);
    } else if (const auto* d = std::get_if<double>(&v)) {
      out_.push_back(20);
      pad(8);
      char b[8];
      std::memcpy(b, d, 8);
      out_.append(b, 8);
    } else if (const auto* l = std::get_if<std::shared_ptr<TList>>(&v)) {
      out_.push_back(static_cast<char>((*l)->tag));
      pad(4);
      const auto n = static_cast<std::uint32_t>((*l)->items.size());
      char b[4];
      std::memcpy(b, &n, 4);
      out_.append(b, 4);
      ++containers_;
      for (const auto& item : (*l)->items) value(item);
    } else {
      const auto& o = *std::get<std::shared_ptr<Obj>>(v);
      out_.push_back(43);
      ++containers_;
      value(o.cls);
      for (const auto& [name, field] : o.fields) {
        // The value goes before its name, the order the decoder expects; swapping them would also
        // renumber the texts.
        value(field);
        value(name);
      }
      out_.push_back('\0');
    }
  }

  std::string out_;
  std::unordered_map<std::string, std::uint32_t> first_;
  std::uint32_t count_ = 0, containers_ = 0, inline_texts_ = 0;
};

std::shared_ptr<TList> text_list(std::uint8_t tag, const std::vector<std::string>& items) {
  auto l = std::make_shared<TList>();
  l->tag = tag;
  l->items.assign(items.begin(), items.end());
  return l;
}

}  // namespace

TypedValue decode_typed(std::string_view data) { return Decoder(data).root(); }

std::string encode_archive(const TypedValue& root) { return Encoder().finish(root); }

std::string playlist_archive(const std::string& key, const std::string& name, const std::vector<std::string>& item_uuids) {
  auto o = std::make_shared<Obj>();
  o->cls = std::string("ADCMediaItemPlaylist");
  // Field order is part of the stored bytes. The type is a double, so it is written with tag 20.
  o->fields = {{std::string("uuid"), key},
               {std::string("name"), name},
               {std::string("parentUUID"), std::string(kRoot)},
               {std::string("type"), 0.0},
               {std::string("itemUUIDs"), text_list(27, item_uuids)}};
  return encode_archive(o);
}

std::string item_archive(const std::string& key, const std::string& playlist_uuid, const std::string& media_uuid) {
  auto o = std::make_shared<Obj>();
  o->cls = std::string("ADCMediaItemPlaylistItem");
  o->fields = {{std::string("uuid"), key},
               {std::string("playlistUUID"), playlist_uuid},
               {std::string("mediaItemUUID"), media_uuid}};
  return encode_archive(o);
}

std::string root_archive(const Obj& root, const std::vector<std::string>& child_uuids) {
  auto o = std::make_shared<Obj>();
  o->cls = root.cls;
  // Works on a copy, so the caller's root keeps its old child list; the other fields keep their
  // values and order.
  o->fields = root.fields;
  for (auto& [name, value] : o->fields) {
    const auto* n = std::get_if<std::string>(&name);
    if (n && *n == "childUUIDs") value = text_list(12, child_uuids);
  }
  return encode_archive(o);
}

std::string _new_key() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a record key");
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace djay_listwright
