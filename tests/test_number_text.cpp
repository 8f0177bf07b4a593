/*
 * Checks the text forms of numbers: byte sizes in KB or MB with fixed decimals, thousands grouped
 * by commas, and rounding to a set number of decimal places.
 */
#include "base/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using namespace zivodozu::base;

TEST(NumberText, NumberAndSizeForms) {
  struct SizeCase {
    std::uint64_t bytes;
    const char* text;
  };
  // Sizes under 1048576 bytes stay in KB, so one byte short reads 1024.0 KB, not 1.00 MB.
  for (auto c : {SizeCase{1048576 * 5 / 2, "2.50 MB"}, SizeCase{500 * 1024, "500.0 KB"},
                 SizeCase{1048576, "1.00 MB"}, SizeCase{1048575, "1024.0 KB"}, SizeCase{0, "0.0 KB"}})
    EXPECT_EQ(text::size_text(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(text::grouped(0), "0");
  EXPECT_EQ(text::grouped(999), "999");
  EXPECT_EQ(text::grouped(100001), "100,001");
  EXPECT_EQ(text::grouped(1234567890), "1,234,567,890");
  EXPECT_EQ(text::round_to(0.125, 2), 0.12);  // halves go to even on the exact value
  EXPECT_EQ(text::round_to(2.675, 2), 2.67);  // 2.675 is really 2.67499999...
  // A tiny negative rounds to a zero without its minus sign.
  EXPECT_EQ(text::round_to(-0.00004, 4), 0.0);
  EXPECT_FALSE(std::signbit(text::round_to(-0.00004, 4)));
}
