// import: a model file of the user's own becomes a studio project.
#pragma once

#include "features/common.hpp"

#include <optional>
#include <string>

namespace zivodozu::features {

// The 4x4 identity as 16 whole numbers.
Json identity_matrix();

// --matrix: 16 comma-separated numbers (blanks allowed) as floating-point
// JSON numbers in the order typed; IDENTITY when absent or empty. A part
// that is no finite number, or a count other than 16, is an InvalidValue.
Json parse_matrix(const std::optional<std::string>& text);

}  // namespace zivodozu::features
