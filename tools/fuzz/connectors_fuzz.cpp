// A deterministic mutation loop over readers of outside files in the
// connectors: the analysis-file tempo reader, the Info.plist reader and the
// decoder of djay's archived records. Seeds are valid files from our own
// writers (analysis files, archived records) and libplist (XML and binary
// property lists); each round mutates one seed (bit flips,
// interesting 32-bit words at word offsets, truncation, growth, splices) and
// hands it to the reader. Under the sanitizers a memory fault ends the run;
// a run that ends prints how many inputs each reader took.
//
// Usage: connectors_fuzz [inputs per reader] [djay]   (default 200000; "djay":
// the archived-record decoder only)

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "connectors/deckprobe.hpp"
#include "connectors/djay_vault.hpp"
#include "connectors/rekordbox_gridfile.hpp"
#include "testutil/anlz_fixtures.hpp"
#include "testutil/djay_fixtures.hpp"

namespace {

std::string plist_text(bool binary, bool virtualdj) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(virtualdj ? "2026" : "7.2.18"));
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("8.5.9729.0"));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_uint(42));
  plist_array_append_item(list, plist_new_data("\x00\x01\x02", 3));
  plist_array_append_item(list, plist_new_real(1.5));
  plist_dict_set_item(dict, "Other", list);
  char* out = nullptr;
  std::uint32_t len = 0;
  if (binary) {
    plist_to_bin(dict, &out, &len);
  } else {
    plist_to_xml(dict, &out, &len);
  }
  std::string s(out, len);
  std::free(out);
  plist_free(dict);
  return s;
}

std::vector<std::string> anlz_seeds() {
  using namespace anlz_fixtures;
  std::vector<Beat> beats;
  for (unsigned i = 0; i < 16; ++i) beats.push_back({i % 4 + 1, 12800, 500 * i});
  return {
      file({pqtz(beats)}),
      file({tag("PCOB", 12, std::string(40, 'x')), pqtz(beats), pqt2(beats, 6)}),
      file({pqt2(beats, 3)}),
      file({tag("PPTH", 16, std::string(30, 'p')), tag("PVBR", 16, std::string(400, 'v'))}),
  };
}

class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::string mutate(std::string s) {
    const int rounds = 1 + pick(4);
    for (int r = 0; r < rounds; ++r) {
      switch (pick(6)) {
        case 0:  // flip one bit
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
          break;
        case 1: {  // an interesting big-endian word at a word offset
          static const std::uint32_t words[] = {0,  1,  11, 12, 23, 24, 27, 28, 55, 56, 0x7FFFFFFF,
                                                0x80000000, 0xFFFFFFFF, 0x20000003, 0x1FFFFFFF};
          if (s.size() >= 4) {
            std::uint64_t w = words[pick(std::size(words))];
            if (pick(4) == 0) w = s.size() + pick(3) - 1;
            const std::size_t at = pick(s.size() / 4) * 4;
            const std::string be = anlz_fixtures::be32(w);
            s.replace(at, 4, be);
          }
          break;
        }
        case 2:  // truncate
          if (!s.empty()) s.resize(pick(s.size()));
          break;
        case 3:  // grow with random bytes
          for (int k = pick(16); k > 0; --k) s.push_back(static_cast<char>(pick(256)));
          break;
        case 4: {  // copy a piece of itself elsewhere
          if (s.size() > 8) {
            const std::size_t from = pick(s.size()), len = pick(std::min<std::size_t>(64, s.size() - from));
            s.insert(pick(s.size()), s.substr(from, len));
          }
          break;
        }
        default:  // a random byte
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
      }
    }
    return s;
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

void run_other_readers(std::size_t n, Mutator& m) {
  const auto anlz = anlz_seeds();
  std::size_t tempos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rekordbox_gridfile::read_anlz_bpm(m.mutate(anlz[i % anlz.size()]))) ++tempos;
  }
  // Purely random inputs too, with the magic in place half of the time.
  for (std::size_t i = 0; i < n / 10; ++i) {
    std::string s(m.pick(256), '\0');
    for (auto& c : s) c = static_cast<char>(m.pick(256));
    if (i % 2 == 0 && s.size() >= 4) s.replace(0, 4, "PMAI");
    if (rekordbox_gridfile::read_anlz_bpm(s)) ++tempos;
  }

  const std::string plists[] = {plist_text(false, false), plist_text(true, false), plist_text(false, true),
                                plist_text(true, true)};
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (deckprobe::info_plist_values(m.mutate(plists[i % 4]), i % 2 == 0)) ++parsed;
  }
  std::printf("read_anlz_bpm: %zu inputs (%zu mutated, %zu random), %zu gave a tempo\n", n + n / 10, n, n / 10,
              tempos);
  std::printf("info_plist_values: %zu inputs, %zu parsed as a dictionary\n", n, parsed);
}

void run_djay(std::size_t n, Mutator& m) {
  namespace df = djay_fixtures;
  std::vector<df::Node> nested;
  for (int k = 0; k < 40; ++k) nested.push_back(df::list({df::f32(k), df::url("file:///x"), df::text("s")}, 27));
  const std::string archives[] = {
      df::location("key", {"file:///Music/a.mp3", "file://nas/share/b.mp3"}),
      df::title_id("id", "Song", "DJ X", 215.4),
      df::playlist("p", "mediaItemPlaylist-root", "Friday", {"c1", "c2"}, {"i1", "i2", "i3"}),
      df::archive(df::object("ADCMediaItemLocation",
                             {{"list", df::list(nested, 12)},
                              {"obj", df::object("Inner", {{"d", df::f64(1.5)}, {"n", df::object("Deeper", {})}})}})),
  };
  std::size_t decoded = 0, refused = 0;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      djay_vault::read_djay_archive(m.mutate(archives[i % 4]), i % 2 ? "ADCMediaItemLocation" : "ADCMediaItemPlaylist");
      ++decoded;
    } catch (const deckbridge::ConnectorProbeFailure&) {
      ++refused;
    }
  }
  std::printf("read_djay_archive: %zu inputs, %zu decoded, %zu refused with a connector code\n", n, decoded, refused);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  Mutator m(14);
  const bool djay_only = argc > 2 && std::string(argv[2]) == "djay";

  if (!djay_only) run_other_readers(n, m);
  run_djay(n, m);
  return 0;
}
