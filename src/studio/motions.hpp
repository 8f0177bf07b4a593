// The motion preset catalog: the studio's preset table, shipped as
// data/motions.json because the studio has no endpoint that lists it.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "engine/json_text.hpp"

namespace zivodozu::studio::motions {

// data/motions.json among the shipped directories; empty when not found.
std::filesystem::path DATA_PATH();

// The whole catalog: rig type -> array of {action_type, category, name}.
// Read once per process; an empty object when the file is missing, cannot
// be read, or holds no JSON object.
const Json& catalog();

// The catalog's rig types, sorted by code point.
std::vector<std::string> rig_types();

// "preset:{rig_type}:{name}", the form the studio takes in `animations`.
std::string identifier(const std::string& rig_type, const std::string& name);

}  // namespace zivodozu::studio::motions
