// The triangles a glTF/GLB file shows, placed by its default scene's node
// transforms, for measuring how far two files' surfaces lie apart.
#pragma once

#include "surface_distance.hpp"

#include <filesystem>

namespace testsupport {

// Every triangle primitive of every mesh instance in the scene (Draco data
// decoded), in world space.
Surface model_surface(const std::filesystem::path& file);

}  // namespace testsupport
