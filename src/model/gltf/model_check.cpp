#include "model/gltf/model_check.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/interrupt.hpp"
#include "model/gltf/gltf_model.hpp"
#include "model/gltf/image_codec.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/gltf/node_transforms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace zivodozu::model {
namespace {

constexpr std::size_t CHECK_EVERY = 65536;  // triangles between two looks at the interrupt flag
// A face whose area is below this share of its longest edge squared has no
// direction an engine can light or cull by.
constexpr float DEGENERATE = 1e-7f;
// Positions kept per mesh, and in all, to judge which way is up.
constexpr std::size_t SAMPLE_PER_MESH = 16384;
constexpr std::size_t SAMPLE_TOTAL = std::size_t(1) << 20;
// What a model stands on: the points within this share of its extent
// from its lowest point.
constexpr float GROUND_SLAB = 0.03f;
constexpr float STANDS = 0.4f;  // share of width × depth that the lowest points span on what a model stands on
constexpr float FLAT = 0.02f;  // thinnest extent below this share of the widest: a flat model
constexpr std::size_t MIN_POINTS = 64;
// A surface with at most one open edge in this many is closed enough to
// tell its inside from its outside.
constexpr std::uint64_t OPEN_SHARE = 50;

struct MeshFigures {
  std::uint64_t primitives = 0, vertices = 0, triangles = 0, flipped = 0, degenerate = 0, open_edges = 0,
                non_manifold = 0;
  bool inside_out = false;
  Box box;  // of the mesh's own positions
  std::vector<float> sample;  // some of its positions, spread over all of them
};

using Vec = std::array<float, 3>;
Vec sub(const float* a, const float* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Position bits, with -0 and +0 one position (as a welder sees them).
std::array<std::uint32_t, 3> position_key(const float* p) {
  std::array<std::uint32_t, 3> key;
  for (int k = 0; k < 3; ++k) {
    float v = p[k] == 0 ? 0.0f : p[k];
    std::memcpy(&key[static_cast<std::size_t>(k)], &v, 4);
  }
  return key;
}

std::vector<float> stream_floats(const Geometry& g, const char* semantic, const std::string& where) {
  const VertexStream* stream = find_stream(g, semantic);
  if (!stream) return {};
  if (stream->data.type != "VEC3") throw InvalidValue(where + ": " + semantic + " 不是 VEC3");
  return to_floats(stream->data);
}

// Every primitive of the mesh, its edges counted by position over all of
// them: a mesh split by material is still one surface.
MeshFigures mesh_figures(const Model& model, const Json& mesh, std::size_t m) {
  MeshFigures out;
  std::vector<float> positions;  // of every primitive, one after another
  std::vector<std::uint32_t> faces;  // the non-degenerate triangles, into positions
  double volume = 0;  // six times the signed volume the faces enclose
  const Json& primitives = json_text::member(mesh, "primitives");
  static const std::vector<std::string> wanted{"POSITION", "NORMAL"};
  for (std::size_t p = 0; primitives.is_array() && p < primitives.size(); ++p) {
    std::string where = primitive_name(m, p);
    std::optional<Geometry> g = read_geometry(model, primitives[p], where, true, &wanted);
    if (!g) continue;
    ++out.primitives;
    std::vector<float> xyz = stream_floats(*g, "POSITION", where), normals = stream_floats(*g, "NORMAL", where);
    std::size_t base = positions.size() / 3;
    if (base + g->vertices >= UINT32_MAX) throw InvalidValue(where + ": 顶点过多");
    out.vertices += g->vertices;
    for (std::size_t v = 0; v < g->vertices; ++v) out.box.add({xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]});
    for (std::size_t t = 0; t + 2 < g->indices.size(); t += 3) {
      if (t % CHECK_EVERY == 0) interrupt::check();
      ++out.triangles;
      const std::uint32_t* idx = &g->indices[t];
      const float *a = &xyz[3 * idx[0]], *b = &xyz[3 * idx[1]], *c = &xyz[3 * idx[2]];
      Vec ab = sub(b, a), ac = sub(c, a), bc = sub(c, b);
      Vec face = cross(ab, ac);
      float longest = std::max({dot(ab, ab), dot(ac, ac), dot(bc, bc)});
      if (!(std::sqrt(dot(face, face)) > DEGENERATE * longest)) {
        ++out.degenerate;
        continue;
      }
      if (!normals.empty()) {
        Vec n{0, 0, 0};
        for (int k = 0; k < 3; ++k)
          for (int c3 = 0; c3 < 3; ++c3) n[c3] += normals[3 * idx[k] + c3];
        if (dot(face, n) < 0) ++out.flipped;
      }
      for (int k = 0; k < 3; ++k) faces.push_back(static_cast<std::uint32_t>(base + idx[k]));
      volume += static_cast<double>(a[0]) * (static_cast<double>(b[1]) * c[2] - static_cast<double>(b[2]) * c[1]) +
                static_cast<double>(a[1]) * (static_cast<double>(b[2]) * c[0] - static_cast<double>(b[0]) * c[2]) +
                static_cast<double>(a[2]) * (static_cast<double>(b[0]) * c[1] - static_cast<double>(b[1]) * c[0]);
    }
    positions.insert(positions.end(), xyz.begin(), xyz.end());
  }
  std::size_t all = positions.size() / 3, step = std::max<std::size_t>(1, all / SAMPLE_PER_MESH);
  for (std::size_t v = 0; v < all; v += step) out.sample.insert(out.sample.end(), &positions[3 * v], &positions[3 * v + 3]);

  // One number per distinct position, then each edge as the pair of them.
  std::size_t count = positions.size() / 3;
  std::vector<std::uint32_t> order(count), id(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return position_key(&positions[3 * std::size_t(x)]) < position_key(&positions[3 * std::size_t(y)]);
  });
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && position_key(&positions[3 * std::size_t(order[i])]) != position_key(&positions[3 * std::size_t(order[i - 1])]))
      ++next;
    id[order[i]] = next;
  }
  interrupt::check();
  std::vector<std::uint64_t> edges;
  edges.reserve(faces.size());
  for (std::size_t f = 0; f < faces.size(); f += 3)
    for (int k = 0; k < 3; ++k) {
      std::uint64_t a = id[faces[f + std::size_t(k)]], b = id[faces[f + std::size_t((k + 1) % 3)]];
      if (a != b) edges.push_back(std::min(a, b) << 32 | std::max(a, b));
    }
  std::sort(edges.begin(), edges.end());
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i;
    while (j < edges.size() && edges[j] == edges[i]) ++j;
    if (j - i == 1) ++out.open_edges;
    if (j - i > 2) ++out.non_manifold;
    ++distinct;
    i = j;
  }
  // A surface that is (nearly) closed and encloses a negative volume faces
  // inwards as a whole, normals and all: only its inside would show.
  out.inside_out = volume < 0 && out.open_edges <= distinct / OPEN_SHARE;
  return out;
}

// Some positions of every placed mesh, node transforms applied.
std::vector<Vec> placed_points(const Json& doc, const std::vector<MeshFigures>& meshes) {
  std::vector<std::pair<std::size_t, Mat4>> placements;
  const Json& nodes = json_text::member(doc, "nodes");
  constexpr Mat4 IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::vector<std::pair<std::size_t, Mat4>> pending;
  for (std::size_t root : root_nodes(doc)) pending.emplace_back(root, IDENTITY);
  std::set<std::size_t> placed;
  std::size_t sampled = 0;
  while (nodes.is_array() && !pending.empty()) {
    auto [index, parent] = pending.back();
    pending.pop_back();
    if (index >= nodes.size() || !nodes[index].is_object() || !placed.insert(index).second) continue;
    Mat4 world = multiply(parent, local_transform(nodes[index], "nodes[" + std::to_string(index) + "]"));
    const Json& mesh = json_text::member(nodes[index], "mesh");
    if (mesh.is_number_unsigned() && mesh.get<std::size_t>() < meshes.size()) {
      placements.emplace_back(mesh.get<std::size_t>(), world);
      sampled += meshes[mesh.get<std::size_t>()].sample.size() / 3;
    }
    const Json& children = json_text::member(nodes[index], "children");
    if (children.is_array())
      for (const Json& c : children)
        if (c.is_number_unsigned()) pending.emplace_back(c.get<std::size_t>(), world);
  }
  std::size_t step = sampled / SAMPLE_TOTAL + 1;
  std::vector<Vec> points;
  for (const auto& [mesh, world] : placements) {
    const std::vector<float>& sample = meshes[mesh].sample;
    for (std::size_t v = 0; v < sample.size() / 3; v += step)
      points.push_back(transform_point(world, {sample[3 * v], sample[3 * v + 1], sample[3 * v + 2]}));
  }
  return points;
}

// How much of the model's width and depth its lowest points span, with
// `up` taken as up: a thing that stands spans most of it (feet, a base), the
// end of a thing lying down very little.
float footprint(const std::vector<Vec>& points, int up, bool downwards) {
  int a = (up + 1) % 3, b = (up + 2) % 3;
  Box all;
  for (const Vec& p : points) all.add(p);
  float low = all.min[static_cast<std::size_t>(up)], high = all.max[static_cast<std::size_t>(up)], extent = high - low;
  float wide = (all.max[static_cast<std::size_t>(a)] - all.min[static_cast<std::size_t>(a)]) *
               (all.max[static_cast<std::size_t>(b)] - all.min[static_cast<std::size_t>(b)]);
  if (!(wide > 0) || !(extent > 0)) return 0;
  Box ground;
  for (const Vec& p : points)
    if (downwards ? p[static_cast<std::size_t>(up)] >= high - GROUND_SLAB * extent
                  : p[static_cast<std::size_t>(up)] <= low + GROUND_SLAB * extent)
      ground.add(p);
  return (ground.max[static_cast<std::size_t>(a)] - ground.min[static_cast<std::size_t>(a)]) *
         (ground.max[static_cast<std::size_t>(b)] - ground.min[static_cast<std::size_t>(b)]) / wide;
}

// A model made in a Z-up tool and brought over unturned stands on z (one
// end or the other), not on y. A flat model (a sheet, a card) stands on
// nothing, and a handful of points tell nothing: neither is judged.
bool looks_z_up(const std::vector<Vec>& points) {
  if (points.size() < MIN_POINTS) return false;
  Box all;
  for (const Vec& p : points) all.add(p);
  float thinnest = 1e30f, widest = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    thinnest = std::min(thinnest, all.max[k] - all.min[k]);
    widest = std::max(widest, all.max[k] - all.min[k]);
  }
  if (!(thinnest > FLAT * widest)) return false;
  float y = footprint(points, 1, false), z = std::max(footprint(points, 2, false), footprint(points, 2, true));
  return z >= STANDS && y < z / 2;
}

bool power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

Json texture_figures(const Model& model, Json& problems) {
  Json out = Json::array();
  const Json& images = json_text::member(model.doc, "images");
  for (std::size_t i = 0; images.is_array() && i < images.size(); ++i) {
    std::string where = "images[" + std::to_string(i) + "]";
    auto view = index_member(images[i], "bufferView", where);
    if (!view) continue;
    std::string_view bytes = view_bytes(model, *view);
    if (image_format(bytes) == ImageFormat::other) continue;
    ImageSize size = image_size(bytes, where);
    bool pot = power_of_two(size.width) && power_of_two(size.height);
    bool large = size.width > MAX_TEXTURE_EDGE || size.height > MAX_TEXTURE_EDGE;
    std::string dims = std::to_string(size.width) + "×" + std::to_string(size.height);
    if (!pot) problems.push_back("贴图 " + where + " 尺寸 " + dims + " 不是 2 的幂，部分引擎与压缩格式不支持或需先缩放");
    if (large)
      problems.push_back("贴图 " + where + " 尺寸 " + dims + " 超过 " + std::to_string(MAX_TEXTURE_EDGE) +
                         "，移动端与部分引擎无法加载");
    out.push_back(Json{{"image", i}, {"width", size.width}, {"height", size.height}, {"power_of_two", pot}});
  }
  return out;
}

std::string mesh_name(const Json& mesh, std::size_t m) {
  const Json& name = json_text::member(mesh, "name");
  return name.is_string() && !name.get_ref<const std::string&>().empty() ? name.get<std::string>()
                                                                          : "meshes[" + std::to_string(m) + "]";
}

}  // namespace

Json check_model(const std::string& file) {
  Model model = load_model(file);
  const Json& meshes = json_text::member(model.doc, "meshes");
  std::vector<MeshFigures> figures;
  std::map<std::string, std::size_t> seen;  // a mesh's geometry -> the first mesh that had it
  Json mesh_list = Json::array();
  std::vector<std::string> inside_out;
  MeshFigures total;
  for (std::size_t m = 0; meshes.is_array() && m < meshes.size(); ++m) {
    std::string key;
    const Json& primitives = json_text::member(meshes[m], "primitives");
    if (primitives.is_array())
      for (const Json& p : primitives) key += geometry_key(p) + ";";
    auto [known, fresh] = seen.try_emplace(key, m);
    figures.push_back(fresh ? mesh_figures(model, meshes[m], m) : figures[known->second]);
    const MeshFigures& f = figures.back();
    for (auto [sum, part] : {std::pair{&total.triangles, f.triangles}, {&total.flipped, f.flipped},
                             {&total.degenerate, f.degenerate}, {&total.open_edges, f.open_edges},
                             {&total.non_manifold, f.non_manifold}})
      *sum += part;
    mesh_list.push_back(Json{{"name", mesh_name(meshes[m], m)},
                             {"primitives", f.primitives},
                             {"vertices", f.vertices},
                             {"triangles", f.triangles},
                             {"flipped_triangles", f.flipped},
                             {"degenerate_triangles", f.degenerate},
                             {"open_edges", f.open_edges},
                             {"non_manifold_edges", f.non_manifold},
                             {"inside_out", f.inside_out}});
    if (f.inside_out) inside_out.push_back(mesh_name(meshes[m], m));
  }

  Json problems = Json::array();
  if (total.flipped)
    problems.push_back(text::grouped(total.flipped) + " 个三角面的绕序与法线相反，引擎按绕序剔除背面，这些面会显示为破洞");
  if (!inside_out.empty()) {
    std::string names;
    for (std::size_t i = 0; i < inside_out.size() && i < 3; ++i) names += (i ? ", " : "") + inside_out[i];
    if (inside_out.size() > 3) names += " 等";
    problems.push_back(std::to_string(inside_out.size()) + " 个 mesh 整体朝内（" + names +
                       "：闭合的面围出负的体积），引擎中只看得到其内壁");
  }
  if (total.degenerate) problems.push_back(text::grouped(total.degenerate) + " 个退化三角面（面积为零），可先运行 optimize 清除");
  if (total.non_manifold)
    problems.push_back(text::grouped(total.non_manifold) + " 条非流形边（三个以上的面共用一条边），减面与物理碰撞体生成可能出错");
  bool z_up = looks_z_up(placed_points(model.doc, figures));
  if (z_up) problems.push_back("模型看起来是 Z 轴朝上（glTF 规定 Y 轴朝上），放入引擎会躺倒，导出时需转换坐标轴");
  Json textures = texture_figures(model, problems);
  return Json{{"triangles", total.triangles},
              {"flipped_triangles", total.flipped},
              {"degenerate_triangles", total.degenerate},
              {"open_edges", total.open_edges},
              {"non_manifold_edges", total.non_manifold},
              {"up_axis", z_up ? "Z" : "Y"},
              {"textures", textures},
              {"meshes", mesh_list},
              {"problems", problems}};
}

std::vector<std::string> check_lines(const Json& check) {
  auto n = [](const Json& value) { return text::grouped(value.get<std::uint64_t>()); };
  std::vector<std::string> lines;
  lines.push_back("   引擎检查 : " + n(check["triangles"]) + " 三角面, 反向 " + n(check["flipped_triangles"]) + ", 退化 " +
                  n(check["degenerate_triangles"]) + ", 开放边 " + n(check["open_edges"]) + ", 非流形边 " +
                  n(check["non_manifold_edges"]) + ", " + check["up_axis"].get<std::string>() + " 轴朝上");
  const Json& meshes = check["meshes"];
  for (std::size_t i = 0; i < meshes.size() && i < CHECK_MESH_LINES; ++i) {
    const Json& m = meshes[i];
    lines.push_back("     · " + m["name"].get<std::string>() + ": " + n(m["triangles"]) + " 三角面 / " + n(m["vertices"]) +
                    " 顶点, 反向 " + n(m["flipped_triangles"]) + ", 退化 " + n(m["degenerate_triangles"]) + ", 开放边 " +
                    n(m["open_edges"]) + ", 非流形边 " + n(m["non_manifold_edges"]));
  }
  if (meshes.size() > CHECK_MESH_LINES)
    lines.push_back("     · ……另有 " + std::to_string(meshes.size() - CHECK_MESH_LINES) + " 个 mesh（--json 列出全部）");
  for (const Json& problem : check["problems"]) lines.push_back("   ⚠️  " + problem.get<std::string>());
  return lines;
}

}  // namespace zivodozu::model
