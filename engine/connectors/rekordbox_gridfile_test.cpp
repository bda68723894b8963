// Constant tempo of analysis files written by our own small writer that
// follows the documented container layout.
#include "connectors/rekordbox_gridfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/anlz_fixtures.hpp"

namespace rekordbox_gridfile {
namespace {

using anlz_fixtures::Beat;
using anlz_fixtures::file;
using anlz_fixtures::pqt2;
using anlz_fixtures::pqtz;
using anlz_fixtures::tag;

std::vector<Beat> constant(unsigned tempo, int n = 3) {
  std::vector<Beat> beats;
  for (int i = 0; i < n; ++i) beats.push_back({static_cast<unsigned>(i % 4 + 1), tempo, 1000u * i});
  return beats;
}

TEST(ReadAnlzBpmTest, ConstantGridsGiveTheirTempo) {
  EXPECT_EQ(read_anlz_bpm(file({pqtz(constant(12800))})), 128.0);
  EXPECT_EQ(read_anlz_bpm(file({pqtz(constant(12345))})), 123.45);
  EXPECT_EQ(read_anlz_bpm(file({tag("PCOB", 12, std::string(20, 'x')), pqtz(constant(12800))})), 128.0);
  EXPECT_EQ(read_anlz_bpm(file({pqt2(constant(17400, 2), 5)})), 174.0);
  // Bounds of beat and tempo, and equal times, are accepted.
  EXPECT_EQ(read_anlz_bpm(file({pqtz({{1, 2000, 0}, {4, 2000, 0}})})), 20.0);
  EXPECT_EQ(read_anlz_bpm(file({pqtz({{1, 30000, 5}, {4, 30000, 6}})})), 300.0);
}

TEST(ReadAnlzBpmTest, ContainerFaultsGiveNone) {
  const std::string good = file({pqtz(constant(12800))});
  std::string wrong_total = good;
  wrong_total[11] = static_cast<char>(wrong_total[11] + 1);
  std::string short_total = good;
  short_total[11] = static_cast<char>(short_total[11] - 1);
  std::string header27 = good;
  header27[7] = 27;
  std::string header_past_total = good;
  header_past_total[4] = 0x7F;
  const std::string cases[] = {
      std::string(27, 'P'),
      file({}),                                    // 28 bytes, no tag
      wrong_total,
      short_total,
      header27,
      header_past_total,
      good + "x",                                  // size differs from total
      file({pqtz(constant(12800))}, "12345678901"),  // 11 bytes left over
      file({pqtz(constant(12800))}, "1"),
      "QMAI" + good.substr(4),
      file({tag("PCOB", 11, "")}),                 // tag header below 12
      file({tag("PCOB", 40, std::string(8, 'x'))}),  // tag header beyond length
      file({tag("PCOB", 12, "", 16)}),             // length reaching past total
      file({tag("PCOB", 12, std::string(4, 'x'))}),  // only other kinds
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_anlz_bpm(cases[i]), std::nullopt);
  }
}

TEST(ReadAnlzBpmTest, GridFaultsAndGridChoice) {
  const std::string valid_pqt2 = pqt2(constant(12000, 2), 4);
  const std::string cases_none[] = {
      file({pqtz(constant(12800), 1)}),                     // length 49 for count 3
      file({pqtz(constant(12800), 0, 28)}),                 // tag header 28
      file({pqtz(constant(12800)), pqtz(constant(12800))}),  // two PQTZ
      file({pqtz({}), valid_pqt2}),                         // empty PQTZ decides
      file({pqtz({{1, 12800, 0}, {2, 12900, 1}}), valid_pqt2}),  // variable PQTZ decides
      file({pqtz(constant(12800)), pqt2({{5, 12000, 0}, {1, 12000, 1}}, 4)}),
      file({pqt2({{5, 12000, 0}, {1, 12000, 1}}, 4), pqtz(constant(12800))}),
      file({pqtz({{0, 12800, 0}})}),
      file({pqtz({{5, 12800, 0}})}),
      file({pqtz({{1, 1999, 0}})}),
      file({pqtz({{1, 30001, 0}})}),
      file({pqtz({{1, 12800, 5}, {2, 12800, 4}})}),          // time goes back
      file({pqtz(constant(12800), 0, 24, 0x20000003)}),      // count x 8 wraps to 24 in 32 bits
      file({pqtz(constant(12800), 0, 24, 0xFFFFFFFF)}),
  };
  for (std::size_t i = 0; i < std::size(cases_none); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_anlz_bpm(cases_none[i]), std::nullopt);
  }
  EXPECT_EQ(read_anlz_bpm(file({valid_pqt2})), 120.0);
  EXPECT_EQ(read_anlz_bpm(file({valid_pqt2, pqtz(constant(9000))})), 90.0);
  // A PQT2 whose counted entries are none leaves the grid unresolved.
  EXPECT_EQ(read_anlz_bpm(file({pqt2(constant(12000, 2), 0)})), std::nullopt);
}

}  // namespace
}  // namespace rekordbox_gridfile
