// What one triangle looks like at a point inside it: the renderer's
// shading, kept apart from the rasteriser's loops.
#pragma once

#include "model/render/render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace zivodozu::model {

// The result of shading one sample; discard marks a sample that an alpha mask drops.
struct Shade {
  // Alpha sits in the high byte.
  std::uint32_t rgba = 0;  // sRGB-encoded, red in the low byte
  bool discard = false;
};

// sRGB byte -> linear, and linear [0, 1] -> sRGB byte.
struct ColorTables {
  // Indexed by an sRGB byte.
  std::array<float, 256> to_linear;
  // Indexed by a linear value in [0, 1] scaled to 0..4095, as encode does.
  std::array<unsigned char, 4096> to_srgb;
  ColorTables();
};
const ColorTables& color_tables();

// Mixes each colour channel by over's alpha, with rounding; the result is always opaque. Red 200
// at alpha 128 over red 100 gives (200×128 + 100×127 + 127) / 255 = 150.
inline std::uint32_t blend_over(std::uint32_t under, std::uint32_t over) {
  unsigned alpha = over >> 24;
  std::uint32_t out = 0xff000000u;
  for (int k = 0; k < 3; ++k) {
    unsigned a = (over >> (8 * k)) & 0xff, b = (under >> (8 * k)) & 0xff;
    out |= ((a * alpha + b * (255 - alpha) + 127) / 255) << (8 * k);
  }
  return out;
}

// Built once per triangle. The constructor fixes the face normal and its flat lighting; set_vertex
// gives the three vertex normals; at() then shades each sample. The mesh, the material, the colour
// tables and the three indices at indices_ must outlive the object.
class TriangleShading {
 public:
  TriangleShading(const RenderMesh& mesh, const RenderMaterial& material, const RenderTexture* texture,
                  const std::uint32_t* indices, const Vec3& w0, const Vec3& w1, const Vec3& w2, const Vec3& eye,
                  const Vec3& light, bool front, const std::array<float, 4>* tint = nullptr)
      : mesh_(mesh), material_(material), texture_(texture), indices_(indices), light_(light),
        flip_(!front), tint_(tint), tables_(color_tables()) {
    {
      // Flat shading: the face's normal, turned to the viewer; also where
      // the vertex normals cancel out (a file with zero normals).
      Vec3 a{w1[0] - w0[0], w1[1] - w0[1], w1[2] - w0[2]}, b{w2[0] - w0[0], w2[1] - w0[1], w2[2] - w0[2]};
      // The cross product of two edges, not normalised; lighting divides by its length.
      flat_ = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
      Vec3 to_eye{eye[0] - w0[0], eye[1] - w0[1], eye[2] - w0[2]};
      // Flipped to point towards the eye, so flat lighting is always that of the side being seen.
      if (flat_[0] * to_eye[0] + flat_[1] * to_eye[1] + flat_[2] * to_eye[2] < 0) flat_ = {-flat_[0], -flat_[1], -flat_[2]};
      // A degenerate triangle, whose normal has no length, gets AMBIENT alone.
      flat_light_ = lighting(flat_, AMBIENT);
    }
  }

  // k is 0..2; until it is set, a normal is the zero vector, and a sum of zero normals falls back
  // to flat lighting.
  void set_vertex(int k, const Vec3& normal) { normals_[k] = normal; }

  // p0..p2: the perspective-correct weights of the three vertices.
  Shade at(float p0, float p1, float p2) const {
    Shade shade;
    // The tint replaces material, texture and vertex colours, skips the alpha mask, is always
    // opaque and uses flat lighting.
    if (tint_) {
      // A face seen from behind: its own colour would pass it off as the
      // inside of the model.
      for (int k = 0; k < 3; ++k) shade.rgba |= static_cast<std::uint32_t>(encode((*tint_)[k] * flat_light_)) << (8 * k);
      shade.rgba |= 0xff000000u;
      return shade;
    }
    std::array<float, 4> c = material_.base;
    if (texture_) {
      float u = uv(p0, p1, p2, 0), v = uv(p0, p1, p2, 1);
      const std::array<float, 6>& t = material_.uv_transform;
      // The interpolated coordinates pass through the material's texture transform before
      // sampling.
      multiply(c, sample(t[0] * u + t[1] * v + t[2], t[3] * u + t[4] * v + t[5]));
    }
    if (!mesh_.colors.empty()) {
      std::array<float, 4> vc;
      for (int k = 0; k < 4; ++k) vc[k] = attribute(mesh_.colors, 4, k, p0, p1, p2);
      multiply(c, vc);
    }
    // Tested after the texture and vertex colours have been applied: base alpha 1 times a texel
    // alpha of 0.4 falls below a cutoff of 0.5 and is discarded.
    if (material_.alpha == AlphaMode::mask && c[3] < material_.cutoff) {
      shade.discard = true;
      return shade;
    }
    // Only blended materials keep their alpha; masked samples that pass, and opaque ones, get 255.
    float alpha = material_.alpha == AlphaMode::blend ? std::clamp(c[3], 0.0f, 1.0f) : 1.0f;
    float light = mesh_.normals.empty() ? flat_light_ : vertex_lighting(p0, p1, p2);
    // Rounded to the nearest byte: an alpha of 0.5 gives lround(127.5) = 128.
    shade.rgba = static_cast<std::uint32_t>(std::lround(alpha * 255)) << 24;
    for (int k = 0; k < 3; ++k) shade.rgba |= static_cast<std::uint32_t>(encode(c[k] * light)) << (8 * k);
    return shade;
  }

 private:
  // `fallback` where the normal has no direction.
  float lighting(const Vec3& n, float fallback) const {
    float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length < 1e-6f) return fallback;
    // The cosine between the normal and the light, divided by the normal's length; facing away
    // clamps it to 0, leaving AMBIENT.
    float lambert = (n[0] * light_[0] + n[1] * light_[1] + n[2] * light_[2]) / length;
    return AMBIENT + DIFFUSE * std::max(0.0f, lambert);
  }

  float vertex_lighting(float p0, float p1, float p2) const {
    Vec3 n;
    for (int k = 0; k < 3; ++k) n[k] = p0 * normals_[0][k] + p1 * normals_[1][k] + p2 * normals_[2][k];
    // A face seen from behind turns its vertex normals round, so they face the viewer like flat_
    // does.
    if (flip_) n = {-n[0], -n[1], -n[2]};
    // Vertex normals that cancel out fall back to the face's flat lighting.
    return lighting(n, flat_light_);
  }

  float attribute(const FloatList& list, int width, int k, float p0, float p1, float p2) const {
    // indices_ holds the triangle's three vertex indices; width is the stride of the list.
    return p0 * list[indices_[0] * width + k] + p1 * list[indices_[1] * width + k] + p2 * list[indices_[2] * width + k];
  }
  float uv(float p0, float p1, float p2, int k) const { return attribute(mesh_.uvs, 2, k, p0, p1, p2); }

  static void multiply(std::array<float, 4>& c, const std::array<float, 4>& by) {
    for (int k = 0; k < 4; ++k) c[k] *= by[k];
  }

  unsigned char encode(float linear) const {
    // Clamped, then rounded to the nearest of 4096 steps: a linear 0.5 reads to_srgb[2048].
    return tables_.to_srgb[static_cast<std::size_t>(std::clamp(linear, 0.0f, 1.0f) * 4095.0f + 0.5f)];
  }

  static int wrap(int i, int size, int mode) {
    if (mode == 33071) return std::clamp(i, 0, size - 1);  // CLAMP_TO_EDGE
    // Mirrored repeat runs over twice the size: with size 4, i = 5 gives m = 5 and then 8 - 1 - 5
    // = 2, and i = -1 gives m = 7 and then 0.
    int period = mode == 33648 ? 2 * size : size;         // MIRRORED_REPEAT
    int m = i % period;
    if (m < 0) m += period;
    return m < size ? m : period - 1 - m;
  }

  // Bilinear, on linear values; alpha as stored.
  std::array<float, 4> sample(float u, float v) const {
    const DecodedImage& image = texture_->image;
    int w = image.size.width, h = image.size.height;
    // NaN or infinite coordinates sample the texel at (0, 0).
    if (!std::isfinite(u) || !std::isfinite(v)) u = v = 0;
    // Texel centres sit at half-integers, so the subtraction makes whole coordinates fall on the
    // centres.
    float x = u * static_cast<float>(w) - 0.5f, y = v * static_cast<float>(h) - 0.5f;
    float fx = std::floor(x), fy = std::floor(y);
    float tx = x - fx, ty = y - fy;
    // Far-off coordinates are brought near first: the wrap of an int
    // that overflowed would be meaningless.
    auto near_int = [](float f, int size) { return static_cast<int>(std::fmod(f, 2.0f * static_cast<float>(size))); };
    int x0 = near_int(fx, w), y0 = near_int(fy, h);
    int xs[2] = {wrap(x0, w, texture_->wrap_s), wrap(x0 + 1, w, texture_->wrap_s)};
    int ys[2] = {wrap(y0, h, texture_->wrap_t), wrap(y0 + 1, h, texture_->wrap_t)};
    // Bilinear weights of the four neighbours, always summing to 1.
    float weights[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
    std::array<float, 4> out{0, 0, 0, 0};
    for (int j = 0; j < 4; ++j) {
      const unsigned char* texel =
          image.pixels.get() + (static_cast<std::size_t>(ys[j / 2]) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xs[j % 2])) * 4;
      // Colour is converted to linear before weighting; alpha is weighted as stored.
      for (int k = 0; k < 3; ++k) out[k] += weights[j] * tables_.to_linear[texel[k]];
      out[3] += weights[j] * static_cast<float>(texel[3]) / 255.0f;
    }
    return out;
  }

  const RenderMesh& mesh_;
  const RenderMaterial& material_;
  const RenderTexture* texture_;
  const std::uint32_t* indices_;
  Vec3 light_;
  // Set for a triangle seen from behind; it turns the interpolated vertex normals round.
  bool flip_;
  const std::array<float, 4>* tint_;
  const ColorTables& tables_;
  Vec3 normals_[3]{};
  Vec3 flat_{};
  // The lighting of flat_, also the fallback of vertex lighting and the tint's lighting.
  float flat_light_ = 0;
};

}  // namespace zivodozu::model
