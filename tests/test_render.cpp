/*
 * Tests the software renderer, which draws a Scene through a Camera from frame_camera into an RGB
 * DecodedImage; each case samples pixels of a 64×64 frame. The helpers build a square at a chosen
 * depth, add it with a material and an optional world matrix, and grow the scene bounds by its
 * transformed corners, which frame_camera then fits. Cases cover depth ordering, culling and
 * mirroring, alpha masking and blending, texture wrap and uv transforms, back-face tinting and the
 * draw budget. Two more cover label_text and compose_sheet.
 */
#include "base/failure.hpp"
#include "model/render/preview_sheet.hpp"
#include "model/render/render.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace zivodozu::model;

namespace {

// Width and height of every rendered frame; at() indexes with it, so it only reads images of
// exactly this size.
constexpr int SIZE = 64;

// A square of edge 2 at depth z facing +z (counter-clockwise seen from
// +z), uv 0..`uv_span` across.
RenderMesh square(float z, float uv_span = 1) {
  RenderMesh m;
  // Corners run counter-clockwise from (-1,-1) as seen from +z; the index triples (0,1,2) and
  // (0,2,3) keep that winding in both triangles.
  m.positions = {-1, -1, z, 1, -1, z, 1, 1, z, -1, 1, z};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  // u runs from 0 at the left to uv_span at the right, v from uv_span at the bottom to 0 at the
  // top; with a span of 2 the right edge samples u = 2.
  m.uvs = {0, uv_span, uv_span, uv_span, uv_span, 0, 0, 0};
  m.indices = {0, 1, 2, 0, 2, 3};
  return m;
}

// The identity matrix as 16 values; being symmetric, it reads the same in either row or column
// order.
Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

struct Pixel {
  int r, g, b;
};

Pixel at(const DecodedImage& image, int x, int y) {
  // Three bytes per pixel, row-major, so it assumes an RGB image SIZE pixels wide.
  const unsigned char* p = image.pixels.get() + (static_cast<std::size_t>(y) * SIZE + static_cast<std::size_t>(x)) * 3;
  return {p[0], p[1], p[2]};
}

// Adds a material of `base` colour and a draw of `mesh` with it.
void add(Scene& scene, RenderMesh mesh, RenderMaterial material, Mat4 world = identity()) {
  scene.meshes.push_back(std::move(mesh));
  scene.materials.push_back(material);
  // The draw refers to the mesh and material just pushed, by their indices as the last entries.
  scene.draws.push_back({scene.meshes.size() - 1, scene.materials.size() - 1, world});
  for (std::size_t v = 0; v < scene.meshes.back().vertices(); ++v) {
    const FloatList& p = scene.meshes.back().positions;
    // Bounds grow by each vertex in world space, so the camera frames the mesh where its matrix
    // puts it, not where it was modelled.
    scene.bounds.add(transform_point(world, {p[3 * v], p[3 * v + 1], p[3 * v + 2]}));
  }
}

DecodedImage front_view(const Scene& scene) {
  // Looks from the +z side with y up: the tests expect squares facing +z to be visible and the one
  // nearer +z to be in front.
  return render(scene, frame_camera(scene.bounds, {0, 0, 1}, {0, 1, 0}), SIZE, SIZE);
}

RenderMaterial colour(float r, float g, float b, float a = 1) { return RenderMaterial{{r, g, b, a}}; }

// A 2×1 texture: left texel opaque green, right texel transparent.
RenderTexture half_transparent() {
  RenderTexture t;
  t.image = DecodedImage::blank({2, 1, 4});
  // RGBA bytes: the left texel is green with alpha 255, the right one green with alpha 0.
  unsigned char texels[8] = {0, 255, 0, 255, 0, 255, 0, 0};
  std::copy(texels, texels + 8, t.image.pixels.get());
  return t;
}

}  // namespace

TEST(Render, FacingSquareFillsTheMiddleLitInItsColourOnWhite) {
  Scene scene;
  add(scene, square(0), colour(1, 0, 0));
  DecodedImage image = front_view(scene);
  ASSERT_EQ(image.size.width, SIZE);
  ASSERT_EQ(image.size.channels, 3);
  Pixel middle = at(image, SIZE / 2, SIZE / 2), corner = at(image, 1, 1);
  // Lit, so the red is bright but not expected to be a full 255.
  EXPECT_GT(middle.r, 150);
  EXPECT_EQ(middle.g, 0);
  EXPECT_EQ(middle.b, 0);
  // A corner outside the square shows the white background: 3 × 255.
  EXPECT_EQ(corner.r + corner.g + corner.b, 3 * 255);
}

TEST(Render, NearerSurfaceHidesFartherWhateverTheOrder) {
  // Both draw orders are tried, so the depth test, not the order of submission, must decide that
  // green hides red.
  for (bool near_first : {true, false}) {
    Scene scene;
    if (near_first) add(scene, square(0.5f), colour(0, 1, 0));
    add(scene, square(-0.5f), colour(1, 0, 0));
    if (!near_first) add(scene, square(0.5f), colour(0, 1, 0));
    Pixel middle = at(front_view(scene), SIZE / 2, SIZE / 2);
    EXPECT_EQ(middle.r, 0) << near_first;
    EXPECT_GT(middle.g, 150) << near_first;
  }
}

TEST(Render, BackFacesShowOnlyOnDoubleSidedMaterialsAndMirroringKeepsFronts) {
  Mat4 turned = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};  // half a turn about y: faces -z
  // Flipping x alone reverses the on-screen winding; the case expects the square still to be
  // treated as a front face.
  Mat4 mirrored = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // x mirrored: still faces +z
  struct Case {
    Mat4 world;
    bool double_sided;
    bool visible;
  } cases[] = {{turned, false, false}, {turned, true, true}, {mirrored, false, true}};
  for (const Case& c : cases) {
    Scene scene;
    RenderMaterial material = colour(0, 0, 1);
    material.double_sided = c.double_sided;
    add(scene, square(0), material, c.world);
    Pixel middle = at(front_view(scene), SIZE / 2, SIZE / 2);
    // Visible means anything but pure white; the blue material then leaves red at 0.
    EXPECT_EQ(middle.b < 255 || middle.r < 255, c.visible) << c.double_sided;
    if (c.visible) {
      EXPECT_EQ(middle.r, 0);
    }
  }
}

TEST(Render, AlphaMaskCutsAndBlendMixesOverOpaque) {
  Scene masked;
  masked.textures.push_back(half_transparent());
  RenderMaterial mask = colour(1, 1, 1);
  mask.texture = 0;
  mask.alpha = AlphaMode::mask;
  add(masked, square(0), mask);
  DecodedImage image = front_view(masked);
  // Eight pixels either side of the centre fall on the opaque left texel and the cut-away right
  // one.
  Pixel left = at(image, SIZE / 2 - 8, SIZE / 2), right = at(image, SIZE / 2 + 8, SIZE / 2);
  EXPECT_EQ(left.r, 0);
  EXPECT_GT(left.g, 100);
  EXPECT_EQ(right.r + right.g + right.b, 3 * 255);  // cut away: the background shows

  Scene blended;
  RenderMaterial glass = colour(0, 0, 1, 0.5f);
  glass.alpha = AlphaMode::blend;
  add(blended, square(0.5f), glass);  // drawn first, yet over the red behind it
  add(blended, square(-0.5f), colour(1, 0, 0));
  Pixel middle = at(front_view(blended), SIZE / 2, SIZE / 2);
  // Half-alpha blue over opaque red leaves both red and blue above 60 and green at 0.
  EXPECT_GT(middle.r, 60);
  EXPECT_GT(middle.b, 60);
  EXPECT_EQ(middle.g, 0);
}

TEST(Render, TextureWrapModesRepeatOrClampBeyondOne) {
  // Two wrap values; the case expects 10497 to repeat the texture beyond u = 1 and the other to
  // clamp it.
  for (int wrap : {10497, 33071}) {
    Scene scene;
    RenderTexture texture = half_transparent();
    texture.wrap_s = wrap;
    scene.textures.push_back(std::move(texture));
    RenderMaterial material = colour(1, 1, 1);
    material.texture = 0;
    material.alpha = AlphaMode::mask;
    add(scene, square(0, 2), material);
    DecodedImage image = front_view(scene);
    // u runs 0..2: the left quarter is green either way; at u ≈ 1.25
    // (three quarters across) a repeat shows green again, a clamp the cut.
    EXPECT_GT(at(image, SIZE / 2 - 10, SIZE / 2).g, 100);
    // Anything but white background at this pixel means the mask let the texel through.
    bool drawn = at(image, SIZE / 2 + 6, SIZE / 2).r < 255;
    EXPECT_EQ(drawn, wrap == 10497) << wrap;
  }
}

TEST(Render, LabelTextKeepsPrintableAsciiAndMarksEveryOtherCharacter) {
  // Printable ASCII, spaces and brackets included, passes unchanged.
  EXPECT_EQ(label_text("hero_opt (2).glb"), "hero_opt (2).glb");
  EXPECT_EQ(label_text("模型\tv1.glb"), "???v1.glb");
}

TEST(Render, SheetPutsBlocksSideBySideWithLabelsBelow) {
  // Three 40×40 black views, each with two label lines underneath.
  std::vector<SheetBlock> blocks(3);
  for (SheetBlock& b : blocks) {
    b.views.push_back(DecodedImage::blank({40, 40, 3}));  // black views
    b.label = {"a.glb", "12 triangles"};
  }
  DecodedImage sheet = compose_sheet(blocks, {1, 1, true});
  // Side by side, three blocks need at least 3 × 40 pixels; below the 40-pixel views there must be
  // room for more than two 12-pixel lines.
  EXPECT_GE(sheet.size.width, 120);
  EXPECT_GT(sheet.size.height, 40 + 2 * 12);
  const unsigned char* pixels = sheet.pixels.get();
  // First channel of the RGB pixel at (x, y) in a sheet of any width.
  auto value = [&](int x, int y) { return pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(sheet.size.width) + static_cast<std::size_t>(x)) * 3]; };
  EXPECT_EQ(value(5, 5), 0);                            // a view
  EXPECT_EQ(value(sheet.size.width - 5, 5), 0);         // the last block's view
  int ink = 0;
  // Counts dark pixels below the views in the first block's columns; more than 20 means label text
  // was drawn there.
  for (int y = 40; y < sheet.size.height; ++y)
    for (int x = 0; x < 40; ++x) ink += value(x, y) < 128;
  EXPECT_GT(ink, 20);  // letters under the first block
}

TEST(Render, BackFacesInTheirTintWhenAskedOnlyWhereEnginesCullThem) {
  Mat4 turned = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};  // faces -z, away from the camera
  for (bool double_sided : {false, true}) {
    Scene scene;
    RenderMaterial material = colour(0, 0, 1);
    material.double_sided = double_sided;
    add(scene, square(0), material, turned);
    RenderOptions tinted{.tint_back_faces = true};
    Pixel middle = at(render(scene, frame_camera(scene.bounds, {0, 0, 1}, {0, 1, 0}), SIZE, SIZE, tinted), SIZE / 2,
                      SIZE / 2);
    // With tinting asked for, a single-sided back face is drawn in a red-dominant tint, while a
    // double-sided one keeps its own blue.
    if (double_sided) {  // meant to be seen from both sides: its own colour
      EXPECT_EQ(middle.r, 0);
      EXPECT_GT(middle.b, 100);
    } else {
      EXPECT_GT(middle.r, 100);
      EXPECT_LT(middle.g, 40);
      EXPECT_GT(middle.b, 40);
    }
  }
}

TEST(Render, TextureTransformMovesWhatTheTextureShows) {
  // u 0..1 across: the left half shows the green texel. Shifted by half a
  // texture the green moves to the right half.
  for (float offset : {0.0f, 0.5f}) {
    Scene scene;
    scene.textures.push_back(half_transparent());
    RenderMaterial material = colour(1, 1, 1);
    material.texture = 0;
    material.alpha = AlphaMode::mask;
    // The first row maps u to u + offset. With 0.5 the left half samples u 0.5..1, the transparent
    // texel, and the right half u 1..1.5, which the case expects to show the green one.
    material.uv_transform = {1, 0, offset, 0, 1, 0};
    add(scene, square(0), material);
    DecodedImage image = front_view(scene);
    bool left = at(image, SIZE / 2 - 8, SIZE / 2).r < 255, right = at(image, SIZE / 2 + 8, SIZE / 2).r < 255;
    EXPECT_EQ(left, offset == 0) << offset;
    EXPECT_EQ(right, offset != 0) << offset;
  }
}

TEST(Render, DrawingWorkIsCountedAndRefusedBeforeItIsDone) {
  Scene scene;
  add(scene, square(0), colour(1, 0, 0));
  Camera camera = frame_camera(scene.bounds, {0, 0, 1}, {0, 1, 0});
  // An unlimited limit with nothing used yet, so one render's work can be read back from used.
  DrawBudget budget{std::numeric_limits<std::uint64_t>::max(), 0};
  render(scene, camera, SIZE, SIZE, {.budget = &budget});
  std::uint64_t one = budget.used;
  // The square covers a good part of the supersampled frame, no more than all.
  EXPECT_GT(one, std::uint64_t(SIZE * SIZE));
  EXPECT_LE(one, std::uint64_t(SIZE * SIZE * SUPERSAMPLING * SUPERSAMPLING));
  // used carries over between renders, so a limit of 1.5 renders lets the first fit and makes the
  // second throw InvalidValue rather than draw.
  DrawBudget tight{one + one / 2, 0};
  render(scene, camera, SIZE, SIZE, {.budget = &tight});
  EXPECT_THROW(render(scene, camera, SIZE, SIZE, {.budget = &tight}), zivodozu::base::InvalidValue);
  // A budget for n samples is n times the work per sample plus a fixed allowance.
  EXPECT_EQ(draw_budget(1000).limit, 1000 * DRAW_WORK_PER_SAMPLE + DRAW_WORK_ALLOWANCE);
}
