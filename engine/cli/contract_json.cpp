/*
 * Reads contract text into an ordered JSON tree under strict rules: valid UTF-8 without a
 * byte-order mark, no repeated member names and a limit on nesting. For a file, `read_document`
 * opens and measures it, reads it into a private mapping, checks the text and runs the parser. The
 * parser keeps its open containers on its own stack instead of recursing, and reports how far it
 * has come so that pages already parsed can be released. `parse` does the same for text in memory,
 * while `read_file` returns the bytes without looking at them. A refused text or file surfaces as
 * `ContractJsonError`.
 */
#include "cli/contract_json.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace contract_json {

using textfmt::append_utf8;

namespace {

using Json = nlohmann::ordered_json;
using ObjectVector = Json::object_t::Container;

[[noreturn]] void fail(const char* what) { throw ContractJsonError(what); }

// The four blanks of the JSON grammar; other white space, such as a form feed, is refused.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An iterative parser: completed values wait on `values_` (and member names
// on `keys_`) until their container closes, then move into it in one step,
// so every container is allocated once at its final size.
class Parser {
 public:
  // `release`, when given, is called now and then with a point in the text
  // before which the parser will not look again.
  explicit Parser(std::string_view text, std::function<void(const char*)> release = {})
      : p_(text.data()), end_(text.data() + text.size()), release_(std::move(release)), released_(p_) {}

  // Each pass of the outer loop starts one value; the inner loop then closes every container that
  // ends after it. In `[1,{"a":2}]`, 1 is pushed, `{` opens a frame that starts at value 1, 2 is
  // pushed, `}` folds it into an object and `]` folds both items into the array, which is left as
  // the single value.
  Json run() {
    skip_blanks();
    for (;;) {
      // A value starts here.
      if (p_ == end_) fail("unexpected end of document");
      const char c = *p_;
      if (c == '{' || c == '[') {
        // Tested before the push, so MAX_DEPTH containers may be open at once and one more is
        // refused.
        if (frames_.size() >= MAX_DEPTH) fail("nesting too deep");
        ++p_;
        frames_.push_back({c == '{', values_.size(), keys_.size()});
        skip_blanks();
        const char close = c == '{' ? '}' : ']';
        // An empty container has to close here, because after this point an item is required. That
        // is also why `[1,]` fails: behind a comma a value must start.
        if (p_ != end_ && *p_ == close) {
          ++p_;
          close_container();
        } else {
          if (c == '{') read_member_name();
          continue;
        }
      } else {
        values_.push_back(scalar());
      }
      // A value has ended: close containers or move to the next item.
      if (release_ && p_ - released_ >= kReleaseStep) {
        released_ = p_;
        release_(p_);
      }
      for (;;) {
        skip_blanks();
        if (frames_.empty()) {
          if (p_ != end_) fail("text after the document");
          Json out = std::move(values_.back());
          return out;
        }
        if (p_ == end_) fail("unexpected end of document");
        const bool object = frames_.back().object;
        if (*p_ == ',') {
          ++p_;
          skip_blanks();
          if (object) read_member_name();
          break;
        }
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          close_container();
          continue;
        }
        fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  // An open container: its kind, and the heights of `values_` and `keys_` when it opened. Whatever
  // lies above those heights belongs to it.
  struct Frame {
    bool object;
    std::size_t first_value;
    std::size_t first_key;
  };

  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }

  // Leaves `p_` at the first byte of the member's value, where `run` expects it.
  void read_member_name() {
    if (p_ == end_ || *p_ != '"') fail("expected a member name");
    keys_.push_back(string_text());
    skip_blanks();
    if (p_ == end_ || *p_ != ':') fail("expected ':'");
    ++p_;
    skip_blanks();
  }

  void close_container() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    // For an object this is also the number of its names, since nested objects have already
    // removed theirs from `keys_`.
    const std::size_t n = values_.size() - frame.first_value;
    Json out;
    if (frame.object) {
      check_unique_names(frame.first_key, n);
      out = Json::object();
      // The map's own insertion searches the existing members for the name each time. Appending to
      // the vector beneath it avoids that quadratic cost, but nothing there stops a repeated name,
      // so the uniqueness check has to come first.
      auto& members = static_cast<ObjectVector&>(*out.get_ptr<Json::object_t*>());
      members.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        members.emplace_back(std::move(keys_[frame.first_key + i]), std::move(values_[frame.first_value + i]));
      }
      keys_.resize(frame.first_key);
    } else {
      out = Json::array();
      auto& items = *out.get_ptr<Json::array_t*>();
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::move(values_[frame.first_value + i]));
    }
    // The emptied items go before the container takes their place, so the parent sees one value:
    // with 3 values below it, `[1,2]` takes the height from 5 to 3, then to 4.
    values_.resize(frame.first_value);
    values_.push_back(std::move(out));
  }

  void check_unique_names(std::size_t first, std::size_t n) {
    if (n < 2) return;
    // Eight names need at most 28 comparisons and no allocation; beyond that a hash set keeps the
    // cost linear.
    if (n <= 8) {
      for (std::size_t i = first; i < first + n; ++i) {
        for (std::size_t j = i + 1; j < first + n; ++j) {
          if (keys_[i] == keys_[j]) fail("member named twice");
        }
      }
      return;
    }
    // The views point into `keys_`, which must not change while the set is in use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n * 2);
    for (std::size_t i = first; i < first + n; ++i) {
      if (!seen.insert(keys_[i]).second) fail("member named twice");
    }
  }

  Json scalar() {
    const char c = *p_;
    if (c == '"') return Json(string_text());
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    // NaN and Infinity are outside the JSON grammar but are accepted as reals. The negative
    // infinity is read in `number`, which handles the sign.
    if (literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
    fail("unexpected character");
  }

  // Moves `p_` only on a match, so the words can be tried in turn. What follows the word is left
  // to `run`: in `truex` the "x" is refused there.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  Json number() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (literal("Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    if (p_ == end_) fail("bad number");
    // Nothing more is taken after a leading zero, so in `01` the 1 is left over and `run` refuses
    // it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      fail("bad number");
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail("bad number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail("bad number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // The spelling decides the kind: 5 becomes an integer, 5.0 and 5e0 become reals. The integer
    // checks on contracts depend on this.
    if (integer) {
      if (*start == '-') {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || ptr != p_) fail("integer out of range");
        return Json(v);
      }
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(start, p_, u);
      if (ec != std::errc() || ptr != p_) fail("integer out of range");
      // Values up to 9223372036854775807 are stored as signed, so the unsigned kind appears just
      // for larger ones. 18446744073709551616 no longer fits and has failed above.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(static_cast<std::int64_t>(u));
      }
      return Json(u);
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large reads as infinite, too small as zero or a subnormal, as
      // strtod rounds them (the engine runs in the "C" locale).
      const std::string copy(start, p_);
      // `strtod` needs a terminated text, which the copy provides; 1e400 becomes infinity here.
      d = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != p_) {
      fail("bad number");
    }
    return Json(d);
  }

  unsigned read_hex4() {
    if (end_ - p_ < 4) fail("bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_digit(p_[i]);
      if (h < 0) fail("bad \\u escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return v;
  }

  // At the opening quotation mark; returns the decoded text.
  std::string string_text() {
    ++p_;
    std::string out;
    for (;;) {
      // Plain text is copied a stretch at a time. The cast to unsigned matters where `char` is
      // signed: bytes from 0x80 up would be negative and pass for control characters.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_) fail("unterminated text");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c != '\\') fail("control character in text");
      ++p_;
      if (p_ == end_) fail("unterminated text");
      const char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const unsigned u = read_hex4();
          // Six bytes are needed for a whole second escape: the backslash, the "u" and four
          // digits.
          if (u >= 0xD800 && u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            const unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            p_ = save;  // the next escape is read on its own
          }
          if (u >= 0xDC80 && u <= 0xDCFF) {
            out.push_back(static_cast<char>(u - 0xDC00));  // a raw byte the writer escaped
          } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
          } else {
            append_utf8(out, u);
          }
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  static constexpr std::ptrdiff_t kReleaseStep = 1 << 22;  // bytes of text between releases

  // The text has no terminator, so a read through `p_` must be preceded by a comparison with
  // `end_`.
  const char* p_;
  const char* end_;
  std::function<void(const char*)> release_;
  const char* released_;
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

}  // namespace

namespace {

// The byte-order mark is valid UTF-8 and needs its own test. Checking the whole text up front lets
// the parser copy bytes from 0x80 up without examining them.
void check_text(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    fail("byte-order mark");
  }
  if (!valid_utf8(text)) fail("not UTF-8");
}

}  // namespace

nlohmann::ordered_json parse(std::string_view text) {
  check_text(text);
  return Parser(text).run();
}

namespace {

// The opened contract file: a regular file, its last component not a link,
// of at most `max_bytes` bytes.
struct OpenedFile {
  // -1 means nothing is open. `open_contract` stores the descriptor here at once, so it is closed
  // even if a later check throws.
  int fd = -1;
  std::size_t size = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

void open_contract(const std::string& path, std::size_t max_bytes, OpenedFile& file) {
  // Not blocking on open, so a FIFO cannot stall the engine before the
  // regular-file check refuses it.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) throw ContractJsonError(std::string("cannot open: ") + std::strerror(errno));
  // Examines the open descriptor, not the path, so the file that is checked is the one that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw ContractJsonError(std::string("cannot examine: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) fail("file too large");
  file.size = static_cast<std::size_t>(st.st_size);
}

// Reads into `buffer` (`capacity` bytes); returns the bytes read, at most
// `capacity`: a caller that gets `capacity` back for a file it sized one
// byte short knows that the file grew.
std::size_t read_into(int fd, char* buffer, std::size_t capacity) {
  // A read may deliver less than was asked for, so the loop goes on until the buffer is full or
  // the file ends.
  std::size_t got = 0;
  while (got < capacity) {
    const ssize_t r = ::read(fd, buffer + got, capacity - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ContractJsonError(std::string("cannot read: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Private anonymous memory for the text, so that parsed stretches can be
// given back to the system while the document is still being built.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity) : capacity_(capacity) {
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~TextBuffer() { ::munmap(data_, capacity_); }
  // A copy would unmap the same memory a second time.
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  char* data() const { return data_; }

  // Gives back the whole pages before `upto`.
  void release_before(const char* upto) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to a page boundary, which `madvise` needs for its start: with 4096-byte pages
    // and 10,000 bytes parsed, 8192 are released and the page in use stays. Released text must not
    // be read again.
    const std::size_t end = static_cast<std::size_t>(upto - data_) / page * page;
    if (end > released_) {
      ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
      released_ = end;
    }
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_;
  std::size_t released_ = 0;
};

}  // namespace

std::string read_file(const std::string& path, std::size_t max_bytes) {
  OpenedFile file;
  open_contract(path, max_bytes, file);
  // The extra byte reveals growth: a 10-byte file gets room for 11, and 11 bytes read means it
  // grew. A file that shrank is accepted at its shorter length.
  std::string out(file.size + 1, '\0');
  const std::size_t got = read_into(file.fd, out.data(), out.size());
  if (got > file.size) fail("file changed while it was read");
  out.resize(got);
  return out;
}

nlohmann::ordered_json read_document(const std::string& path, std::size_t max_bytes) {
  OpenedFile file;
  open_contract(path, max_bytes, file);
  // The added byte also keeps the length above zero for an empty file, as `mmap` refuses a length
  // of zero.
  TextBuffer buffer(file.size + 1);
  const std::size_t got = read_into(file.fd, buffer.data(), file.size + 1);
  if (got > file.size) fail("file changed while it was read");
  const std::string_view text(buffer.data(), got);
  check_text(text);
  // `check_text` has gone over the whole text before the first page is released. The finished tree
  // owns its strings, so it can outlive `buffer`.
  return Parser(text, [&buffer](const char* upto) { buffer.release_before(upto); }).run();
}

}  // namespace contract_json
