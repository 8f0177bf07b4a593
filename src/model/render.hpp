// A software renderer for model previews: perspective camera, depth
// buffer, base colour (factor, texture, vertex colours), one directional
// light plus ambient, alpha masks, blended surfaces after opaque ones, and
// supersampled edges. The work is split over all cores.
#pragma once

#include "layers.hpp"

#include "model/image_codec.hpp"
#include "model/render_scene.hpp"

#include <string>
#include <vector>

namespace zivodozu::model {

// Shading, in linear light: base colour × (AMBIENT + DIFFUSE × max(0, n·l)),
// with the light's direction fixed to the camera (towards the light, in
// camera space: x right, y up, z towards the viewer), then encoded as sRGB.
inline constexpr float AMBIENT = 0.3f;
inline constexpr float DIFFUSE = 0.6f;
inline constexpr Vec3 LIGHT_FROM_CAMERA{-0.35f, 0.55f, 0.76f};
inline constexpr float FIELD_OF_VIEW = 40.0f;  // vertical, degrees
inline constexpr int SUPERSAMPLING = 2;        // samples per pixel along each axis

struct Camera {
  Vec3 eye, target, up;
  float near = 0.01f, far = 100.0f;
};

// A camera looking at the centre of `bounds` from `direction` (towards the
// eye, any length), far enough for the whole bounding sphere to show.
Camera frame_camera(const Box& bounds, const Vec3& direction, const Vec3& up);

// The named views: front, back, left, right, top, iso; nullopt for others.
struct ViewDirection {
  Vec3 direction, up;
};
std::optional<ViewDirection> named_view(const std::string& name);

// The directions of a turntable: `count` views around the vertical axis,
// from the front, slightly from above.
std::vector<ViewDirection> turntable_views(int count);

// The scene drawn on a white background, RGB.
DecodedImage render(const Scene& scene, const Camera& camera, int width, int height);

}  // namespace zivodozu::model
