// A software renderer for model previews: perspective camera, depth
// buffer, base colour (factor, texture, vertex colours), one directional
// light plus ambient, alpha masks, blended surfaces after opaque ones, and
// supersampled edges. The work is split over all cores.
#pragma once

#include "layers.hpp"

#include "model/gltf/image_codec.hpp"
#include "model/render/render_scene.hpp"

#include <array>
#include <cstdint>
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

// The work of drawing, shared by every view of one run: each triangle drawn
// costs the samples of its bounding box on the frame (what the rasteriser
// visits) beyond the first DRAW_WORK_FREE, so many large triangles stacked
// on each other cost what they take, however few bytes the file has. Small
// triangles are bounded by their number (MAX_DRAWN_TRIANGLES) instead.
struct DrawBudget {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// The budget of a run that draws `samples` samples in all (supersampling
// included): DRAW_WORK_PER_SAMPLE layers over every sample, plus
// DRAW_WORK_ALLOWANCE for a small picture of a model with large faces.
inline constexpr std::uint64_t DRAW_WORK_PER_SAMPLE = 64;
inline constexpr std::uint64_t DRAW_WORK_ALLOWANCE = std::uint64_t(1) << 26;
inline constexpr std::uint64_t DRAW_WORK_FREE = 16;
DrawBudget draw_budget(std::uint64_t samples);

// Faces turned away from the viewer, in this colour (linear RGB) when asked.
inline constexpr std::array<float, 4> BACK_FACE_TINT{0.8f, 0.0f, 0.5f, 1.0f};

struct RenderOptions {
  bool tint_back_faces = false;  // draw the back of single-sided faces instead of leaving a hole
  DrawBudget* budget = nullptr;  // none: unbounded
};

// The scene drawn on a white background, RGB. A chunk of triangles that
// would take the budget past its limit raises InvalidValue before it is
// drawn; an interrupt (or the cancellation of the calling thread) raises
// Interrupted within a few thousand triangles.
DecodedImage render(const Scene& scene, const Camera& camera, int width, int height, const RenderOptions& options = {});

}  // namespace zivodozu::model
