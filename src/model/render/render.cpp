// The rasteriser. Each view is drawn in chunks of placed primitives (so the
// projected vertices held at once stay bounded however often a mesh is
// placed); within a chunk the rows of the picture are shared out among the
// threads, each of which walks every triangle of the chunk for its rows.
#include "model/render/render.hpp"

#include "model/render/render_shading.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

namespace zivodozu::model {
namespace {

// At most 2,097,152 projected vertices are held per chunk. A single mesh larger than this still
// forms a chunk of its own, since draw_all always takes at least one draw.
constexpr std::size_t CHUNK_VERTICES = std::size_t(1) << 21;
// The same height serves for binning and for sharing out rows, so each block that for_each_band
// hands out is exactly one bin (band index = top / 16).
constexpr std::size_t ROWS_PER_BAND = 16;
constexpr std::size_t VERTICES_PER_BLOCK = 16384;
constexpr std::size_t TRIANGLES_PER_CHECK = 1024;  // between two looks at the interrupt flag

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 normalized(const Vec3& v) {
  float length = std::sqrt(dot(v, v));
  return length > 0 ? Vec3{v[0] / length, v[1] / length, v[2] / length} : v;
}
Vec3 scaled(const Vec3& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// A vertex after projection: sample coordinates, depth, 1/w for
// perspective-correct attributes, and its world position and normal.
struct Projected {
  // x and y are in samples, with y growing downwards, and z is normalised depth (-1 at near, 1 at
  // far). inv_w is 0 for a vertex at or behind the eye, and any triangle touching such a vertex is
  // skipped rather than clipped.
  float x, y, z, inv_w;
  Vec3 world, normal;
};

struct ChunkDraw {
  const RenderMesh* mesh;
  const RenderMaterial* material;
  const RenderTexture* texture;
  // This is the offset added to the mesh's own vertex indices to find its entries in projected_.
  std::size_t first;  // of its vertices in the projected list
  bool mirrored;      // the transform turns front faces into back faces
};

struct TriangleRef {
  std::uint32_t draw, triangle;
};

// The lists are laid out back to back: band b's triangles are refs[start[b]] up to refs[start[b +
// 1]].
struct Bins {
  std::vector<std::size_t> start;  // of each band's triangles in refs, and the end
  std::vector<TriangleRef> refs;
  std::uint64_t work = 0;  // samples in the bounding boxes of the triangles that are drawn
};

// Counts in hostile files reach any size: sums saturate.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Frame {
  int width, height;  // in samples
  // Each sample is packed with red in the low byte, as resolve reads channel k at bits 8k. The
  // colour starts as 0xffffffff (white), and the depth starts at 2, beyond the far plane at 1, so
  // any visible sample passes the first test.
  std::vector<std::uint32_t> color;
  std::vector<float> depth;
};

// Runs body(from, to) over [0, count) in blocks of `block`, the blocks
// shared among as many threads as there are cores.
template <typename Body>
void for_each_block(std::size_t count, std::size_t block, Body body) {
  std::size_t blocks = (count + block - 1) / block;
  // Each thread takes the next block number from this counter until it runs past the end, so
  // faster threads simply take more blocks.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t b = next++; b < blocks; b = next++) body(b * block, std::min(count, (b + 1) * block));
  };
  const std::atomic<bool>* cancel = interrupt::cancel_flag();
  // A helper thread opens a CancelScope on the calling thread's cancel flag, when there is one,
  // before doing its share.
  auto helper = [&] {
    std::optional<interrupt::CancelScope> scope;
    if (cancel) scope.emplace(*cancel);
    work();
  };
  // No more threads than blocks are started, and the calling thread works too. For example, 100
  // rows make 7 bands, so at most 7 threads run. With count 0 nothing runs.
  unsigned threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), blocks);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(helper);
  work();
  for (std::thread& t : pool) t.join();
}

template <typename Body>
void for_each_band(int rows, Body body) {
  for_each_block(static_cast<std::size_t>(rows), ROWS_PER_BAND,
                 [&](std::size_t top, std::size_t bottom) { body(static_cast<int>(top), static_cast<int>(bottom)); });
}

class Rasteriser {
 public:
  Rasteriser(const Scene& scene, const Camera& camera, int width, int height, const RenderOptions& options)
      : scene_(scene), options_(options), width_(width), height_(height) {
    Vec3 forward = normalized(sub(camera.target, camera.eye));
    // right = forward × up, so `up` must not be parallel to the viewing direction, or right comes
    // out as zero. The top view therefore uses (0, 0, -1) as up.
    Vec3 right = normalized(cross(forward, camera.up));
    Vec3 up = cross(right, forward);
    eye_ = camera.eye;
    // The light's z points towards the viewer, which is -forward in world space.
    light_ = normalized(add(add(scaled(right, LIGHT_FROM_CAMERA[0]), scaled(up, LIGHT_FROM_CAMERA[1])),
                            scaled(forward, -LIGHT_FROM_CAMERA[2])));
    // f = cot(FOV / 2); for 40° this is cot 20° ≈ 2.747.
    float f = 1.0f / std::tan(FIELD_OF_VIEW * 3.14159265f / 360.0f);
    float aspect = static_cast<float>(width) / static_cast<float>(height);
    float n = camera.near, fa = camera.far;
    // Projection × view, column-major.
    Mat4 view{right[0], up[0], -forward[0], 0, right[1], up[1], -forward[1], 0, right[2], up[2], -forward[2], 0,
              -dot(right, eye_), -dot(up, eye_), dot(forward, eye_), 1};
    // A perspective matrix that maps view depth -near to -1 and -far to +1, with w = -z_view. This
    // lets inv_w tell points in front of the eye from those behind it.
    Mat4 projection{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (fa + n) / (n - fa), -1, 0, 0, 2 * fa * n / (n - fa), 0};
    view_projection_ = multiply(projection, view);
    // Drawing happens at SUPERSAMPLING² samples per pixel, so a 512 × 512 picture is drawn on a
    // 1024 × 1024 frame.
    frame_.width = width * SUPERSAMPLING;
    frame_.height = height * SUPERSAMPLING;
    std::size_t samples = static_cast<std::size_t>(frame_.width) * static_cast<std::size_t>(frame_.height);
    frame_.color.assign(samples, 0xffffffffu);
    frame_.depth.assign(samples, 2.0f);
  }

  DecodedImage run() {
    // Blended surfaces go last, over everything opaque.
    std::vector<const Draw*> solid, blended;
    for (const Draw& draw : scene_.draws)
      (scene_.materials[draw.material].alpha == AlphaMode::blend ? blended : solid).push_back(&draw);
    draw_all(solid, false);
    draw_all(blended, true);
    return resolve();
  }

 private:
  // Draws are grouped greedily in their given order. For meshes of 1.5M, 0.4M and 0.3M vertices,
  // the first chunk takes 1.9M, since adding 0.3M would pass 2,097,152, and the last mesh starts a
  // second chunk.
  void draw_all(const std::vector<const Draw*>& draws, bool blend) {
    std::size_t start = 0;
    while (start < draws.size()) {
      std::size_t end = start, vertices = 0;
      do vertices += scene_.meshes[draws[end++]->mesh].vertices();
      while (end < draws.size() && vertices + scene_.meshes[draws[end]->mesh].vertices() <= CHUNK_VERTICES);
      draw_chunk(std::vector<const Draw*>(draws.begin() + static_cast<long>(start), draws.begin() + static_cast<long>(end)),
                 blend);
      start = end;
    }
  }

  void draw_chunk(const std::vector<const Draw*>& draws, bool blend) {
    std::vector<ChunkDraw> chunk;
    std::size_t total = 0;
    for (const Draw* draw : draws) {
      const RenderMaterial& material = scene_.materials[draw->material];
      const RenderMesh& mesh = scene_.meshes[draw->mesh];
      const RenderTexture* texture =
          material.texture >= 0 && !mesh.uvs.empty() ? &scene_.textures[static_cast<std::size_t>(material.texture)] : nullptr;
      const Mat4& m = draw->world;
      // This is the determinant of the world matrix's upper 3×3. When it is negative, the
      // transform mirrors, and screen winding is read the other way round.
      float det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
                  m[8] * (m[1] * m[6] - m[5] * m[2]);
      chunk.push_back({&mesh, &material, texture, total, det < 0});
      total += mesh.vertices();
    }
    // One vertex list is reused for every chunk, sized to the chunk's total.
    projected_.resize(total);
    project(draws, chunk);
    interrupt::check();
    Bins bins;
    if (blend) {
      // Binning blended triangles in far-to-near order keeps that order inside each band, so
      // blend_over layers them back to front.
      std::vector<TriangleRef> order = far_to_near(chunk);
      bins = bin(chunk, [&](auto visit) {
        for (TriangleRef r : order) visit(r);
      });
    } else {
      bins = bin(chunk, [&](auto visit) {
        for (std::uint32_t d = 0; d < chunk.size(); ++d)
          for (std::uint32_t t = 0; t < chunk[d].mesh->indices.size() / 3; ++t) visit(TriangleRef{d, t});
      });
    }
    // The budget is shared by every chunk and view drawn with these options. It is checked after
    // binning but before any sample of the chunk is drawn.
    if (DrawBudget* budget = options_.budget) {
      budget->used = add_sat(budget->used, bins.work);
      if (budget->used > budget->limit)
        throw InvalidValue("预览的绘制工作量超出上限：各三角面覆盖的像素合计超过 " + text::grouped(budget->limit) +
                           "（画面像素含超采样的 " + std::to_string(DRAW_WORK_PER_SAMPLE) + " 倍加 " +
                           text::grouped(DRAW_WORK_ALLOWANCE) + "），模型的三角面层层重叠；请减小 --size，或减少视图与模型");
    }
    // Each band is drawn by one thread only, and triangle() keeps to its rows, so no two threads
    // ever write the same sample.
    for_each_band(frame_.height, [&](int top, int bottom) {
      std::size_t band = static_cast<std::size_t>(top) / ROWS_PER_BAND;
      for (std::size_t i = bins.start[band]; i < bins.start[band + 1]; ++i) {
        // The interrupt is looked at every 1024 triangles. A stopped band returns unfinished, and
        // the interrupt::check after the bands follows.
        if ((i - bins.start[band]) % TRIANGLES_PER_CHECK == 0 && stopped()) return;
        triangle(chunk[bins.refs[i].draw], bins.refs[i].triangle, top, bottom, blend);
      }
    });
    interrupt::check();
  }

  // Any thread may see the interrupt first; every thread then stops soon.
  bool stopped() {
    // stop_ is shared by all threads, so once one thread sees the interrupt, the others stop at
    // their next look without asking again.
    if (!stop_ && interrupt::pending()) stop_ = true;
    return stop_;
  }

  // Whether the triangle is drawn at all, seen from this side.
  bool drawn(const ChunkDraw& d, bool front) const {
    // A back face is skipped unless the material is double-sided or back faces are to be tinted.
    return front || d.material->double_sided || options_.tint_back_faces;
  }

  // The samples of the triangle's bounding box on the frame (what drawing
  // it visits) beyond the free ones; 0 for a triangle that is not drawn.
  std::uint64_t cost(const ChunkDraw& d, std::uint32_t t) const {
    const std::uint32_t* idx = d.mesh->indices.data() + 3 * static_cast<std::size_t>(t);
    const Projected &a = projected_[d.first + idx[0]], &b = projected_[d.first + idx[1]], &c = projected_[d.first + idx[2]];
    float area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    // With y pointing down, a counter-clockwise triangle has a negative area here. That is the
    // front, unless the draw mirrors.
    if (area == 0 || !std::isfinite(area) || !drawn(d, (area < 0) != d.mirrored)) return 0;
    // This counts whole samples between lo and hi, clipped to the frame. For example, 3.2 to 7.6
    // covers 3…8, which is 6 samples.
    auto span = [](float lo, float hi, int size) -> std::uint64_t {
      float from = std::max(0.0f, std::floor(lo)), to = std::min(static_cast<float>(size - 1), std::ceil(hi));
      return to >= from ? static_cast<std::uint64_t>(to - from) + 1 : 0;
    };
    std::uint64_t box = span(std::min({a.x, b.x, c.x}), std::max({a.x, b.x, c.x}), frame_.width) *
                        span(std::min({a.y, b.y, c.y}), std::max({a.y, b.y, c.y}), frame_.height);
    return box > DRAW_WORK_FREE ? box - DRAW_WORK_FREE : 0;
  }

  // The bands of rows a triangle reaches; false when it shows in none.
  bool band_range(const ChunkDraw& d, std::uint32_t t, std::size_t& first, std::size_t& last) const {
    const std::uint32_t* idx = d.mesh->indices.data() + 3 * static_cast<std::size_t>(t);
    const Projected &a = projected_[d.first + idx[0]], &b = projected_[d.first + idx[1]], &c = projected_[d.first + idx[2]];
    // A triangle with a vertex at or behind the eye is left out of every band and never drawn.
    if (a.inv_w <= 0 || b.inv_w <= 0 || c.inv_w <= 0) return false;
    float top = std::max(0.0f, std::min({a.y, b.y, c.y})), bottom = std::max({a.y, b.y, c.y});
    // Negated tests also reject NaN coordinates.
    if (!(top < static_cast<float>(frame_.height)) || !(bottom >= 0)) return false;
    first = static_cast<std::size_t>(top) / ROWS_PER_BAND;
    // For rows 20.3 to 70.9, the bands are 20/16 = 1 through 70/16 = 4.
    last = std::min(static_cast<std::size_t>(bottom), static_cast<std::size_t>(frame_.height - 1)) / ROWS_PER_BAND;
    return true;
  }

  // Each triangle listed under every band it reaches, in the order that
  // `each` visits them (a counting sort: one pass counts, one fills).
  template <typename Each>
  Bins bin(const std::vector<ChunkDraw>& chunk, Each each) const {
    std::size_t bands = (static_cast<std::size_t>(frame_.height) + ROWS_PER_BAND - 1) / ROWS_PER_BAND;
    Bins bins;
    bins.start.assign(bands + 1, 0);
    std::size_t seen = 0;
    each([&](TriangleRef r) {
      if (++seen % TRIANGLES_PER_CHECK == 0) interrupt::check();
      std::size_t first, last;
      if (band_range(chunk[r.draw], r.triangle, first, last)) {
        for (std::size_t b = first; b <= last; ++b) ++bins.start[b + 1];
        bins.work = add_sat(bins.work, cost(chunk[r.draw], r.triangle));
      }
    });
    // The running sum turns each band's count into its start.
    for (std::size_t b = 0; b < bands; ++b) bins.start[b + 1] += bins.start[b];
    bins.refs.resize(bins.start[bands]);
    // Each band has a write cursor, starting at its start, which the second pass moves along.
    std::vector<std::size_t> next(bins.start.begin(), bins.start.end() - 1);
    each([&](TriangleRef r) {
      std::size_t first, last;
      if (band_range(chunk[r.draw], r.triangle, first, last))
        for (std::size_t b = first; b <= last; ++b) bins.refs[next[b]++] = r;
    });
    return bins;
  }

  void project(const std::vector<const Draw*>& draws, const std::vector<ChunkDraw>& chunk) {
    float half_w = static_cast<float>(frame_.width) / 2, half_h = static_cast<float>(frame_.height) / 2;
    for (std::size_t d = 0; d < draws.size(); ++d) {
      const Mat4& world = draws[d]->world;
      Mat4 clip = multiply(view_projection_, world);
      const RenderMesh& mesh = *chunk[d].mesh;
      Mat4 normal_matrix = normal_transform(world);
      for_each_block(mesh.vertices(), VERTICES_PER_BLOCK, [&](std::size_t from, std::size_t to) {
        for (std::size_t v = from; v < to; ++v) {
          Vec3 p{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
          float cx = clip[0] * p[0] + clip[4] * p[1] + clip[8] * p[2] + clip[12];
          float cy = clip[1] * p[0] + clip[5] * p[1] + clip[9] * p[2] + clip[13];
          float cz = clip[2] * p[0] + clip[6] * p[1] + clip[10] * p[2] + clip[14];
          float cw = clip[3] * p[0] + clip[7] * p[1] + clip[11] * p[2] + clip[15];
          Projected& out = projected_[chunk[d].first + v];
          // inv_w = 0 marks a vertex at or behind the eye, since cw ≤ 0 there.
          out.inv_w = cw > 0 ? 1.0f / cw : 0.0f;
          out.x = (cx * out.inv_w + 1) * half_w;
          // Normalised y runs upwards, while rows run downwards, so +1 maps to row 0.
          out.y = (1 - cy * out.inv_w) * half_h;
          out.z = cz * out.inv_w;
          out.world = transform_point(world, p);
          if (!mesh.normals.empty()) {
            Vec3 n{mesh.normals[3 * v], mesh.normals[3 * v + 1], mesh.normals[3 * v + 2]};
            out.normal = {normal_matrix[0] * n[0] + normal_matrix[4] * n[1] + normal_matrix[8] * n[2],
                          normal_matrix[1] * n[0] + normal_matrix[5] * n[1] + normal_matrix[9] * n[2],
                          normal_matrix[2] * n[0] + normal_matrix[6] * n[1] + normal_matrix[10] * n[2]};
          }
        }
      });
    }
  }

  // The inverse transpose of the upper 3×3 (scaled by the determinant,
  // which normalising removes again).
  static Mat4 normal_transform(const Mat4& m) {
    Vec3 c0{m[0], m[1], m[2]}, c1{m[4], m[5], m[6]}, c2{m[8], m[9], m[10]};
    // The rows are cross products of the columns, which give the cofactor matrix.
    Vec3 r0 = cross(c1, c2), r1 = cross(c2, c0), r2 = cross(c0, c1);
    return Mat4{r0[0], r0[1], r0[2], 0, r1[0], r1[1], r1[2], 0, r2[0], r2[1], r2[2], 0, 0, 0, 0, 1};
  }

  std::vector<TriangleRef> far_to_near(const std::vector<ChunkDraw>& chunk) const {
    std::vector<std::pair<float, TriangleRef>> keyed;
    for (std::uint32_t d = 0; d < chunk.size(); ++d) {
      const IndexList& idx = chunk[d].mesh->indices;
      for (std::uint32_t t = 0; t < idx.size() / 3; ++t) {
        if (t % TRIANGLES_PER_CHECK == 0) interrupt::check();
        float z = 0;
        // The sort key is the sum of the three normalised depths, three times the centroid's
        // depth. A larger sum is farther away.
        for (std::size_t k = 0; k < 3; ++k) z += projected_[chunk[d].first + idx[3 * std::size_t(t) + k]].z;
        keyed.push_back({z, {d, t}});
      }
    }
    // A stable sort keeps triangles at equal depth in their draw and index order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TriangleRef> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
  }

  void triangle(const ChunkDraw& d, std::size_t t, int top, int bottom, bool blend) {
    const std::uint32_t* idx = d.mesh->indices.data() + 3 * t;
    const Projected* v[3] = {&projected_[d.first + idx[0]], &projected_[d.first + idx[1]], &projected_[d.first + idx[2]]};
    float min_y = std::min({v[0]->y, v[1]->y, v[2]->y}), max_y = std::max({v[0]->y, v[1]->y, v[2]->y});
    // Only rows [top, bottom) of the current band are drawn; a triangle crossing bands is drawn
    // piece by piece by each band's thread.
    if (max_y < static_cast<float>(top) || min_y > static_cast<float>(bottom)) return;
    if (v[0]->inv_w <= 0 || v[1]->inv_w <= 0 || v[2]->inv_w <= 0) return;
    float area = (v[1]->x - v[0]->x) * (v[2]->y - v[0]->y) - (v[2]->x - v[0]->x) * (v[1]->y - v[0]->y);
    if (area == 0 || !std::isfinite(area)) return;
    bool front = (area < 0) != d.mirrored;
    if (!drawn(d, front)) return;
    // Only back faces of single-sided materials are tinted, and they reach this line only when
    // tint_back_faces is on.
    const std::array<float, 4>* tint = !front && !d.material->double_sided ? &BACK_FACE_TINT : nullptr;
    TriangleShading shading(*d.mesh, *d.material, d.texture, idx, v[0]->world, v[1]->world, v[2]->world, eye_, light_, front,
                            tint);
    for (int k = 0; k < 3; ++k) shading.set_vertex(k, v[k]->normal);

    int x0 = std::max(0, static_cast<int>(std::floor(std::min({v[0]->x, v[1]->x, v[2]->x}))));
    int x1 = std::min(frame_.width - 1, static_cast<int>(std::ceil(std::max({v[0]->x, v[1]->x, v[2]->x}))));
    int y0 = std::max(top, static_cast<int>(std::floor(min_y)));
    int y1 = std::min(bottom - 1, static_cast<int>(std::ceil(max_y)));
    float inv_area = 1.0f / area;
    for (int y = y0; y <= y1; ++y) {
      float py = static_cast<float>(y) + 0.5f;
      for (int x = x0; x <= x1; ++x) {
        float px = static_cast<float>(x) + 0.5f;
        // The barycentric weights come from edge functions at the sample centre (+0.5), divided by
        // the full area. A sample is inside when all three are non-negative.
        float b0 = ((v[1]->x - px) * (v[2]->y - py) - (v[2]->x - px) * (v[1]->y - py)) * inv_area;
        float b1 = ((v[2]->x - px) * (v[0]->y - py) - (v[0]->x - px) * (v[2]->y - py)) * inv_area;
        float b2 = 1.0f - b0 - b1;
        if (b0 < 0 || b1 < 0 || b2 < 0) continue;
        float z = b0 * v[0]->z + b1 * v[1]->z + b2 * v[2]->z;
        std::size_t s = static_cast<std::size_t>(y) * static_cast<std::size_t>(frame_.width) + static_cast<std::size_t>(x);
        // A sample wins only if it is strictly nearer than the stored one. A depth below -1 lies
        // in front of the near plane and is skipped.
        if (z >= frame_.depth[s] || z < -1) continue;
        // The weights are scaled by each vertex's 1/w and renormalised, so attributes interpolate
        // correctly under perspective.
        float q0 = b0 * v[0]->inv_w, q1 = b1 * v[1]->inv_w, q2 = b2 * v[2]->inv_w, sum = q0 + q1 + q2;
        Shade shade = shading.at(q0 / sum, q1 / sum, q2 / sum);
        if (shade.discard) continue;
        if (blend) {
          // Blended samples are depth-tested against the opaque surfaces but write no depth, so
          // every blended layer in front of them shows.
          frame_.color[s] = blend_over(frame_.color[s], shade.rgba);
        } else {
          frame_.color[s] = shade.rgba;
          frame_.depth[s] = z;
        }
      }
    }
  }

  // Each pixel is the rounded mean of its samples. For example, two white and two black samples
  // give (510 + 2) / 4 = 128.
  DecodedImage resolve() const {
    DecodedImage image = DecodedImage::blank({width_, height_, 3});
    unsigned char* out = image.pixels.get();
    for_each_band(height_, [&](int top, int bottom) {
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < width_; ++x) {
          unsigned sum[3] = {0, 0, 0};
          for (int sy = 0; sy < SUPERSAMPLING; ++sy)
            for (int sx = 0; sx < SUPERSAMPLING; ++sx) {
              std::uint32_t c = frame_.color[static_cast<std::size_t>(y * SUPERSAMPLING + sy) * static_cast<std::size_t>(frame_.width) +
                                             static_cast<std::size_t>(x * SUPERSAMPLING + sx)];
              for (int k = 0; k < 3; ++k) sum[k] += (c >> (8 * k)) & 0xff;
            }
          unsigned n = SUPERSAMPLING * SUPERSAMPLING;
          for (int k = 0; k < 3; ++k)
            out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(k)] =
                static_cast<unsigned char>((sum[k] + n / 2) / n);
        }
    });
    return image;
  }

  const Scene& scene_;
  const RenderOptions& options_;
  std::atomic<bool> stop_{false};
  int width_, height_;
  Vec3 eye_, light_;
  Mat4 view_projection_;
  Frame frame_;
  std::vector<Projected> projected_;
};

}  // namespace

Camera frame_camera(const Box& bounds, const Vec3& direction, const Vec3& up) {
  Vec3 center = scaled(add(bounds.min, bounds.max), 0.5f);
  // Half the box's diagonal bounds the scene in a sphere. The 1e-6 floor keeps a single-point box
  // from giving a zero radius.
  float radius = std::max(1e-6f, std::sqrt(dot(sub(bounds.max, bounds.min), sub(bounds.max, bounds.min))) / 2);
  // At this distance the sphere fits the vertical field of view with 2% to spare. A radius of 1
  // gives 1 / sin 20° × 1.02 ≈ 2.98, with near ≈ 1.93 and far ≈ 4.03.
  float distance = radius / std::sin(FIELD_OF_VIEW * 3.14159265f / 360.0f) * 1.02f;
  Camera camera;
  camera.target = center;
  camera.eye = add(center, scaled(normalized(direction), distance));
  camera.up = up;
  // Near never drops below 1% of the distance, which keeps depth precision even when the eye is
  // close to the sphere.
  camera.near = std::max(distance - radius * 1.05f, distance * 0.01f);
  camera.far = distance + radius * 1.05f;
  return camera;
}

std::optional<ViewDirection> named_view(const std::string& name) {
  if (name == "front") return ViewDirection{{0, 0, 1}, {0, 1, 0}};
  if (name == "back") return ViewDirection{{0, 0, -1}, {0, 1, 0}};
  if (name == "left") return ViewDirection{{-1, 0, 0}, {0, 1, 0}};
  if (name == "right") return ViewDirection{{1, 0, 0}, {0, 1, 0}};
  if (name == "top") return ViewDirection{{0, 1, 0}, {0, 0, -1}};
  if (name == "iso") return ViewDirection{{1, 1, 1}, {0, 1, 0}};
  return std::nullopt;
}

std::vector<ViewDirection> turntable_views(int count) {
  std::vector<ViewDirection> views;
  constexpr float ELEVATION = 0.35f;  // about 20 degrees
  for (int i = 0; i < count; ++i) {
    // View 0 looks from the front (+z); with count 4, view 1 looks from +x, a quarter turn round.
    float angle = 2 * 3.14159265f * static_cast<float>(i) / static_cast<float>(count);
    views.push_back({{std::sin(angle) * std::cos(ELEVATION), std::sin(ELEVATION), std::cos(angle) * std::cos(ELEVATION)},
                     {0, 1, 0}});
  }
  return views;
}

DrawBudget draw_budget(std::uint64_t samples) {
  // The limit is samples × DRAW_WORK_PER_SAMPLE + DRAW_WORK_ALLOWANCE, saturating so the sum
  // cannot wrap. The work used starts at 0.
  std::uint64_t layers = samples > (UINT64_MAX - DRAW_WORK_ALLOWANCE) / DRAW_WORK_PER_SAMPLE
                             ? UINT64_MAX - DRAW_WORK_ALLOWANCE
                             : samples * DRAW_WORK_PER_SAMPLE;
  return {layers + DRAW_WORK_ALLOWANCE, 0};
}

DecodedImage render(const Scene& scene, const Camera& camera, int width, int height, const RenderOptions& options) {
  return Rasteriser(scene, camera, width, height, options).run();
}

}  // namespace zivodozu::model

namespace zivodozu::model {

ColorTables::ColorTables() {
  for (int i = 0; i < 256; ++i) {
    float c = static_cast<float>(i) / 255.0f;
    // Entry i is the linear value of sRGB byte i; for example, 128 gives about 0.216.
    to_linear[static_cast<std::size_t>(i)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  }
  // Entry i is the sRGB byte for linear value i / 4095, clamped to 0–255.
  for (int i = 0; i < 4096; ++i) {
    float l = static_cast<float>(i) / 4095.0f;
    float c = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f;
    to_srgb[static_cast<std::size_t>(i)] = static_cast<unsigned char>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255));
  }
}

const ColorTables& color_tables() {
  // A function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe, so render threads may call this together.
  static const ColorTables tables;
  return tables;
}

}  // namespace zivodozu::model
