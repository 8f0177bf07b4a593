// The program's pictures against three.js in headless Chromium, drawing the
// same models with the same camera, light and simplified material: the
// silhouettes must match and the colours stay close. Both pictures of a
// case that fails are kept under the build directory.
#include "e2e.hpp"
#include "gltf_fixtures.hpp"
#include "model/gltf/image_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

using e2e::parse_json;
using e2e::Sandbox;
using testsupport::gltf::ModelBuilder;
using Json = testsupport::gltf::Json;
namespace fs = std::filesystem;

namespace {

// Both renderers draw 256 pixels wide. The program's sheet is taller because of its label, so only
// the rows both pictures have are compared.
constexpr int SIZE = 256;
// At least 98% of the pixels covered by either picture must be covered by both.
constexpr double MIN_IOU = 0.98;
constexpr double MAX_COLOUR_DIFFERENCE = 0.04;  // mean per channel over the model's pixels
const fs::path ASSIMP_GLTF2 = "/usr/share/assimp/models/glTF2";

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  bool model_at(std::size_t i) const {  // not the white background
    // Any channel below 250 counts as model, so only near-white pixels are background.
    return rgb[3 * i] < 250 || rgb[3 * i + 1] < 250 || rgb[3 * i + 2] < 250;
  }
};

Picture read_png(const fs::path& path) {
  zivodozu::model::DecodedImage image =
      zivodozu::model::decode_image(testsupport::read_text(path), 3, path.string());
  Picture p{image.size.width, image.size.height, {}};
  // Copies the decoded image's width × height × 3 RGB bytes into the vector.
  p.rgb.assign(image.pixels.get(), image.pixels.get() + image.bytes());
  return p;
}

struct Comparison {
  // The defaults are the worst possible result: no overlap and full colour difference.
  double iou = 0, colour = 1;
};

// Over the rows both pictures have: the program's view is the top of its
// sheet, its label underneath.
Comparison compare(const Picture& a, const Picture& b) {
  std::size_t both = 0, either = 0;
  double difference = 0;
  EXPECT_EQ(a.width, b.width);
  // The loop stops at the shorter buffer, which drops the extra rows of the taller picture.
  for (std::size_t i = 0; i < std::min(a.rgb.size(), b.rgb.size()) / 3; ++i) {
    bool in_a = a.model_at(i), in_b = b.model_at(i);
    either += in_a || in_b;
    if (!(in_a && in_b)) continue;
    ++both;
    for (int k = 0; k < 3; ++k) difference += std::abs(int(a.rgb[3 * i + k]) - int(b.rgb[3 * i + k])) / 255.0;
  }
  // IoU is pixels in both over pixels in either, so 90 shared of 100 covered gives 0.9. Colour is
  // the mean absolute channel difference, in 0..1, over shared pixels only, which keeps shape and
  // colour errors apart. Two empty pictures give 1 and 0.
  return {either ? double(both) / double(either) : 1.0, both ? difference / double(both * 3) : 0.0};
}

const fs::path GLTFPACK = "/usr/bin/gltfpack";

// The fixtures: textured with normals, several primitives and nodes
// without normals, (made by the program's own optimiser) Draco data, and
// what a mesh packer makes of them and of real models: quantised
// attributes with texture transforms, meshopt compression with and
// without fallback buffers, filtered normals.
std::vector<fs::path> fixtures(const Sandbox& box) {
  ModelBuilder textured;
  int tex = textured.add_png_texture(64, 32);
  textured.add_grid_mesh("panel", 2000, {.normals = true, .uvs = true, .material = textured.add_material("paint", tex)});
  testsupport::write_text(box.home / "textured.glb", textured.glb());

  ModelBuilder parts;
  int mesh = parts.add_grid_mesh("body", 400, {.material = parts.add_material("plain")});
  // A second primitive on the body mesh and a separate lid node, moved and rotated, exercise
  // several primitives and node transforms.
  parts.add_primitive(mesh, 200, {.size = 1.0f});
  int other = parts.add_grid_mesh("lid", 300);
  parts.json()["nodes"][std::size_t(other)]["translation"] = Json::array({0.5, 1.0, 0.2});
  parts.json()["nodes"][std::size_t(other)]["rotation"] = Json::array({0.38268343, 0, 0, 0.92387953});
  parts.json()["materials"][0]["pbrMetallicRoughness"]["baseColorFactor"] = Json::array({0.8, 0.3, 0.1, 1.0});
  testsupport::write_text(box.home / "parts.glb", parts.glb());

  // If this fails, previewing draco.glb is refused later, and the fixture check at the end reports
  // it.
  auto r = box.run({"optimize", "textured.glb", "-o", "draco.glb", "--engine", "native", "--ratio", "1",
                    "--texture-size", "0"},
                   {.cwd = box.home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> out{box.home / "textured.glb", box.home / "parts.glb", box.home / "draco.glb"};

  // EXPECT rather than ASSERT: a missing packer fails the test, but the fixtures are still
  // returned.
  EXPECT_TRUE(fs::exists(GLTFPACK)) << "run scripts/setup --test first";
  const fs::path engine = ASSIMP_GLTF2 / "2CylinderEngine-glTF-Binary/2CylinderEngine.glb";
  const fs::path box_model = ASSIMP_GLTF2 / "BoxTextured-glTF-Binary/BoxTextured.glb";
  struct Packed {
    fs::path input;
    const char* output;
    std::vector<std::string> options;
  };
  const Packed packed[] = {
      {box.home / "textured.glb", "packed.glb", {}},
      {box.home / "textured.glb", "packed_meshopt.glb", {"-c"}},
      {box.home / "parts.glb", "parts_meshopt.glb", {"-cc"}},
      {engine, "engine_meshopt.glb", {"-c"}},
      {box_model, "box_fallback.glb", {"-cf"}},
  };
  for (const Packed& p : packed) {
    std::vector<std::string> args{"-i", p.input.string(), "-o", (box.home / p.output).string()};
    args.insert(args.end(), p.options.begin(), p.options.end());
    // Each packing writes its own output name. A failed packing is recorded but its path is still
    // added, so its later refusal shows up in the fixture check.
    auto packer = testsupport::run_process(GLTFPACK.string(), args);
    EXPECT_EQ(packer.status, 0) << p.output << ": " << packer.out << packer.err;
    out.push_back(box.home / p.output);
  }
  return out;
}

std::vector<fs::path> assimp_models() {
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code overloads make a missing directory give an empty list instead of throwing.
  // Sorting keeps the case order the same between runs.
  for (auto it = fs::recursive_directory_iterator(ASSIMP_GLTF2, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".gltf" || it->path().extension() == ".glb") found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

std::string case_name(const fs::path& model) {
  // For example, .../BoxTextured-glTF-Binary/BoxTextured.glb becomes
  // BoxTextured-glTF-Binary_BoxTextured; any character other than a letter, a digit or '-' turns
  // into '_'.
  std::string name = model.parent_path().filename().string() + "_" + model.stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  return name;
}

}  // namespace

TEST(PreviewReference, MatchesThreeJsOnFixturesAndRealModels) {
  Sandbox box;
  std::vector<fs::path> models = fixtures(box);
  for (const fs::path& m : assimp_models()) models.push_back(m);

  // The program first: a model it refuses as invalid glTF 2.0 is left out.
  Json job{{"share_page", true}, {"cases", Json::array()}};
  std::vector<std::string> refused;
  for (const fs::path& model : models) {
    fs::path ours = box.home / (case_name(model) + "_ours.png");
    // The program's JSON gives the field of view and the model's first camera, which the reference
    // draws with so both views line up.
    auto r = box.run({"preview", model.string(), "--size", std::to_string(SIZE), "-o", ours.string(), "--json"});
    if (r.status != 0) {
      refused.push_back(model.string() + ": " + r.err);
      continue;
    }
    Json out = parse_json(r.out);
    job["cases"].push_back({{"model", model.string()},
                            {"out", (box.home / (case_name(model) + "_ref.png")).string()},
                            {"ours", ours.string()},
                            {"size", SIZE},
                            {"fov", out["fov"]},
                            {"camera", out["models"][0]["cameras"][0]}});
  }
  testsupport::write_text(box.home / "job.json", job.dump());

  testsupport::RunOptions node;
  // NODE_PATH points at the modules installed under the source tree, for the script that drives
  // headless Chromium.
  node.env["NODE_PATH"] = std::string(ZIVODOZU_SOURCE_DIR) + "/.npm-prefix/node_modules";
  // One script run draws every case, so its limit covers them all together.
  node.timeout_seconds = 400;
  auto ref = testsupport::run_process(
      "/usr/bin/env", {"node", std::string(ZIVODOZU_SOURCE_DIR) + "/tests/browser/preview_reference.cjs",
                       (box.home / "job.json").string()},
      node);
  ASSERT_EQ(ref.status, 0) << ref.out << ref.err;

  // Pictures from failing pairs are kept beside the test binary.
  fs::path artifacts = fs::path(ZIVODOZU_BIN).parent_path() / "test-artifacts" / "preview-reference";
  std::size_t compared = 0;
  // Starts at the best values so that min and max pick up the worst seen.
  Comparison worst{1, 0};
  for (const Json& c : job["cases"]) {
    fs::path theirs = c["out"].get<std::string>(), ours = c["ours"].get<std::string>();
    if (!fs::exists(theirs)) continue;  // the reference loader refused it (listed in its output)
    ++compared;
    Comparison result = compare(read_png(ours), read_png(theirs));
    worst = {std::min(worst.iou, result.iou), std::max(worst.colour, result.colour)};
    bool ok = result.iou >= MIN_IOU && result.colour <= MAX_COLOUR_DIFFERENCE;
    EXPECT_TRUE(ok) << c["model"] << ": intersection over union " << result.iou << ", mean colour difference "
                    << result.colour;
    if (!ok) {
      fs::create_directories(artifacts);
      fs::copy_file(ours, artifacts / ours.filename(), fs::copy_options::overwrite_existing);
      fs::copy_file(theirs, artifacts / theirs.filename(), fs::copy_options::overwrite_existing);
    }
  }
  // The summary is printed even when all cases pass, followed by the reference script's own
  // output, which lists what it refused.
  std::cout << "compared " << compared << " models; the program refused " << refused.size()
            << ", the reference " << job["cases"].size() - compared << "; lowest intersection over union "
            << worst.iou << ", largest mean colour difference " << worst.colour << "\n"
            << ref.out;
  for (const std::string& r : refused) std::cout << "refused: " << r;
  // Every fixture, and most of the real models, reach the comparison.
  EXPECT_GE(compared, 8u + assimp_models().size() / 2);
  // The 8 counted above are the 3 built and 5 packed fixtures. Each refusal message, which starts
  // with the model's path, is searched for every fixture name, so refusing any fixture fails the
  // test.
  for (const std::string& r : refused)
    for (const char* fixture : {"/packed", "_meshopt.glb", "_fallback.glb", "/textured.glb", "/parts.glb", "/draco.glb"})
      EXPECT_EQ(r.find(fixture), std::string::npos) << r;
}
