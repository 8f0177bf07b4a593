// Short model names that users type, and the model-version identifiers the
// studio expects.
#pragma once

#include "layers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zivodozu::studio::versions {

inline constexpr const char* SMART_MESH_DEFAULT = "Mirel-v2.0-20240915";
inline constexpr const char* HIGH_DETAIL_DEFAULT = "v3.1-20240720";

// Alias, as the help and the README spell it (matched ignoring case) -> model version.
inline constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {
    {"S2.0", SMART_MESH_DEFAULT},    {"S2", SMART_MESH_DEFAULT},    {"Mirel-v2", SMART_MESH_DEFAULT},
    {"S1.0", "Mirel-v1.0-20240402"}, {"S1", "Mirel-v1.0-20240402"}, {"Mirel-v1", "Mirel-v1.0-20240402"},
    {"D3.1", HIGH_DETAIL_DEFAULT},   {"v3.1", HIGH_DETAIL_DEFAULT}, {"D3.0", "v3.0-20240110"},
    {"v3.0", "v3.0-20240110"},       {"D2.5", "v2.5-20231105"},     {"v2.5", "v2.5-20231105"},
};

// The model version for `name`: the mode default when it is absent or empty,
// the aliased version when it names one (ignoring case and surrounding
// blanks), else the name trimmed with its case kept, so versions the table
// does not know still reach the studio as typed.
std::string resolve(const std::optional<std::string>& name, bool smart_mesh = false);

}  // namespace zivodozu::studio::versions
