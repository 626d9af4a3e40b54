// The nesting check of JSON read from outside: what counts as a level, and where the limit lies.

#include <gtest/gtest.h>

#include <string>

#include "json_limit.h"

namespace tolvrane {
namespace {

// Builds depth levels that alternate arrays and objects: even indexes open "[" and odd ones open
// "{\"k\":". The closing loop walks the same indexes backwards, so each closer matches its opener.
// For example, nest(3, "1") gives [{"k":[1]}].
std::string nest(std::size_t depth, const std::string& inside = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"k\":" : "[";
  out += inside;
  // The post-decrement test runs i from depth-1 down to 0 and stops before the unsigned index can
  // wrap.
  for (std::size_t i = depth; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

TEST(JsonNesting, LevelsOfArraysAndObjectsCountStringsDoNot) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // In "an escaped backslash does end it", the string closes right after "\\". The kMaxJsonDepth
  // brackets that follow therefore count, and the outer "[" brings the total to kMaxJsonDepth + 1
  // levels.
  const std::vector<Case> cases = {
      {"flat", R"({"a":1,"b":[1,2,3],"c":{"d":null}})", false},
      {"at the limit", nest(kMaxJsonDepth), false},
      {"one past the limit", nest(kMaxJsonDepth + 1), true},
      {"fifty thousand deep", nest(50000), true},
      {"unclosed, deep", std::string(50000, '['), true},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", false},
      {"an escaped quote does not end the string", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", false},
      {"an escaped backslash does end it", R"(["\\")" + std::string(kMaxJsonDepth, '[') + "\"]", true},
      {"many shallow values", std::string(100000, ' ') + nest(10) + "," + nest(10), false},
      {"closing brackets alone", std::string(1000, ']') + nest(kMaxJsonDepth), false},
  };
  for (const auto& c : cases) {
    auto fault = json_nesting_fault(c.text);
    EXPECT_EQ(fault.has_value(), c.refused) << c.name;
    if (fault) {
      EXPECT_EQ(*fault, "JSON imbriqué sur plus de 64 niveaux") << c.name;
    }
  }
  // A second argument sets the limit: three levels against a limit of 2 are refused, and the text
  // names 2.
  EXPECT_EQ(json_nesting_fault(nest(3), 2), "JSON imbriqué sur plus de 2 niveaux");
}

}  // namespace
}  // namespace tolvrane
