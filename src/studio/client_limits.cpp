#include "studio/client_limits.hpp"

#include <cstdlib>
#include <string>

namespace zivodozu::studio {

double scaled_limit(double seconds) {
  const char* text = std::getenv("KAVRO_TEST_DEADLINE_SCALE");
  if (!text || !*text) return seconds;
  char* end = nullptr;
  double factor = std::strtod(text, &end);
  if (*end != '\0' || !(factor > 0 && factor <= 1)) return seconds;
  return seconds * factor;
}

}  // namespace zivodozu::studio
