/*
 * Tries the value checks on both sides of their limits: length, number kind, spelling and exact
 * match. Many inputs are written as JSON text, because the difference between 5, 5.0 and true lies
 * in how a value is spelled there. `refused` wraps a check that has to fail.
 */
#include "cli/contract_checks.hpp"

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"

namespace {

using namespace contract_checks;
using contract_test_support::J;
using contract_test_support::refused;

// Takes a string as the unit, so that a character of several bytes can be repeated whole.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ContractChecks, BoundedStringCountsCodePoints) {
  EXPECT_TRUE(refused([] { _bounded_string(J("\"\"")); }));
  EXPECT_EQ(_bounded_string(J("\"\""), true), J("\"\""));
  // `allow_empty` lowers the minimum length but does not admit another kind.
  EXPECT_TRUE(refused([] { _bounded_string(J("5"), true); }));
  EXPECT_NO_THROW(_bounded_string(Json(repeat("a", 32768))));
  EXPECT_TRUE(refused([] { _bounded_string(Json(repeat("a", 32769))); }));
  EXPECT_NO_THROW(_bounded_string(Json(repeat("\xc3\xa9", 32768))));  // 65,536 bytes
  EXPECT_TRUE(refused([] { _bounded_string(Json(repeat("\xc3\xa9", 32769))); }));
}

TEST(ContractChecks, IntegersRealsAndBooleansStayApart) {
  // Here -1 fails because of the default minimum of 0, the others because of their kind.
  for (const char* bad : {"true", "false", "5.0", "5e0", "\"5\"", "-1", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { _contract_int(J(bad)); }));
  }
  EXPECT_NO_THROW(_contract_int(J("0")));
  EXPECT_NO_THROW(_contract_int(J("1000000000000")));
  // The largest unsigned 64-bit value must pass a positive minimum; taken as signed it would be
  // -1.
  EXPECT_NO_THROW(_contract_int(J("18446744073709551615"), 1));
  EXPECT_TRUE(refused([] { _contract_int(J("0"), 1); }));

  for (const char* ok : {"0", "-0.0", "1e308", "42", "18446744073709551615"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(_finite_number(J(ok)));
  }
  EXPECT_TRUE(_finite_number(J("42")).is_number_integer());
  // 1e400 lies above the largest double, about 1.8e308, so it has no finite value.
  for (const char* bad : {"true", "\"1\"", "NaN", "Infinity", "-Infinity", "1e400", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { _finite_number(J(bad)); }));
  }
}

TEST(ContractChecks, PolicySourceNormalises) {
  // U+00A0 and U+3000 are Unicode spaces and are trimmed at the ends. U+212A is the Kelvin sign,
  // whose lower case is a plain "k".
  const struct {
    const char* text;
    const char* token;
  } ok[] = {{"\"Rekordbox\"", "rekordbox"},  {"\"VirtualDJ\"", "virtualdj"},     {"\"virtual_dj\"", "virtualdj"},
            {"\"Mixed-In-Key\"", "mixedinkey"}, {"\"MIXED_IN_KEY\"", "mixedinkey"}, {"\" serato\\t\\n\"", "serato"},
            {"\"\\u00a0audio\\u3000\"", "audio"}, {"\"DJAY\"", "djay"},            {"\"mixedin\\u212aey\"", "mixedinkey"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_policy_source(J(c.text)), c.token);
  }
  // Blanks inside a name survive the trimming, and a text of blanks alone shrinks to an empty
  // token, which is no source.
  for (const char* bad : {"\"Virtual DJ\"", "\"mixed in key\"", "\"   \"", "\"Serato DJ\"", "7", "\"\"", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { _policy_source(J(bad)); }));
  }
}

TEST(ContractChecks, Sha256IdentityAndSchema) {
  EXPECT_TRUE(_sha256_identity(Json(std::string(64, 'a'))));
  EXPECT_TRUE(_sha256_identity(Json(repeat("0123456789abcdef", 4))));
  EXPECT_FALSE(_sha256_identity(Json(std::string(64, 'A'))));
  EXPECT_FALSE(_sha256_identity(Json(std::string(63, 'a'))));
  EXPECT_FALSE(_sha256_identity(Json(std::string(65, 'a'))));
  EXPECT_FALSE(_sha256_identity(Json(std::string(64, 'g'))));
  EXPECT_FALSE(_sha256_identity(nullptr));

  const Json doc = J("{\"schema\":\"zelto.connector-status-request@1\",\"x\":1}");
  // Compares addresses: the check must hand back the document itself, not a copy.
  EXPECT_EQ(&_validate_schema(doc, "zelto.connector-status-request@1"), &doc);
  EXPECT_TRUE(refused([&] { _validate_schema(doc, "zelto.connector-status-request@2"); }));
  EXPECT_TRUE(refused([] { _validate_schema(J("{\"x\":1}"), "a"); }));
  EXPECT_TRUE(refused([] { _validate_schema(J("[\"a\"]"), "a"); }));
  // A schema name is compared as it stands, without the trimming that source tokens get.
  EXPECT_TRUE(refused([] { _validate_schema(J("{\"schema\":\" a\"}"), "a"); }));
}

}  // namespace
