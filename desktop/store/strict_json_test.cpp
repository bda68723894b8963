#include "store/strict_json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StrictJson, ReadsOneValueAndRefusesRepeatedMembers) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1.5,-2,3e2,18446744073709551615],"c":{"a":null,"b":"x"}})", true},
      {R"([{"a":1},{"a":2}])", true},  // the same name in two objects
      {R"("text")", true},
      {" 7 ", true},
      {R"({"a":1,"a":1})", false},
      {R"({"outer":{"b":true,"c":[],"b":false}})", false},
      {R"([1,{"x":{"y":1,"y":2}}])", false},
      {R"({"a":1} {"b":2})", false},  // a second value
      {R"({"a":1,})", false},
      {"[1,2", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    const auto value = strict_json::parse(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.text;
    // What it accepts it reads exactly as the plain parser does.
    if (value) {
      EXPECT_EQ(*value, nlohmann::json::parse(c.text)) << c.text;
    }
  }
}

}  // namespace
