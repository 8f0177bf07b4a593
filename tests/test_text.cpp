#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

using zivodozu::base::text::parse_decimal;

TEST(Text, ParseDecimal) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"3", 3.0},       {" -2.5 ", -2.5}, {"+.5", 0.5},   {"5.", 5.0},      {"1e3", 1000.0},
      {"-1E-2", -0.01}, {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
      {"1,5", std::nullopt}, {"2 3", std::nullopt}, {"1_0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << "'" << c.text << "'";
  EXPECT_TRUE(std::isinf(*parse_decimal("1e999")));
}
