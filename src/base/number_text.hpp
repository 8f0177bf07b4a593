// Numbers as reports show them: digit groups, file sizes, rounded figures.
#pragma once

#include <cstdint>
#include <string>

namespace zivodozu::base::text {

// "1,234,567".
std::string grouped(std::uint64_t value);

// "2.50 MB" from 1 MiB up, else "500.0 KB".
std::string size_text(std::uint64_t bytes);

// `value` rounded half-to-even at `places` decimals of its exact binary value.
double round_to(double value, int places);

}  // namespace zivodozu::base::text
