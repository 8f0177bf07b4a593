#include <gtest/gtest.h>

#include <filesystem>

#include "base/failure.hpp"
#include "gltf_fixtures.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/gltf_model.hpp"
#include "model/gltf/gltf_writer.hpp"
#include "model/gltf/image_codec.hpp"
#include "model/optimize/native_optimize.hpp"
#include "model/optimize/draco_compress.hpp"
#include "model/optimize/mesh_simplify.hpp"
#include "model/optimize/texture_resize.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace zivodozu::model;
using Json = nlohmann::ordered_json;
using testsupport::gltf::ModelBuilder;

namespace {

// A skinned, animated mesh with a morph target in interleaved data, a lines
// primitive and a material extension with extras: what no stage touches.
ModelBuilder rich_model() {
  ModelBuilder b;
  int mat = b.add_material("coat");
  b.json()["materials"][mat]["extensions"] = {{"KHR_materials_emissive_strength", {{"emissiveStrength", 2.0}}}};
  b.json()["materials"][mat]["extras"] = {{"note", "kept"}};
  b.json()["extensionsUsed"] = Json::array({"KHR_materials_emissive_strength"});
  int mesh = b.add_grid_mesh("body", 2000, {.normals = true, .material = mat});
  b.add_morph_target(mesh, true);
  b.interleave(mesh);
  int skin = b.add_skin(mesh, 3);
  b.add_animation("walk", {b.json()["skins"][skin]["joints"][1].get<int>()});
  Json lines = b.json()["meshes"][mesh]["primitives"][0];
  lines["mode"] = 1;
  lines.erase("targets");
  b.json()["meshes"][mesh]["primitives"].push_back(lines);
  return b;
}

// The document without the members the writer lays out anew.
Json layout_free(Json doc) {
  doc.erase("buffers");
  doc.erase("bufferViews");
  for (auto& accessor : doc["accessors"]) {
    accessor.erase("bufferView");
    accessor.erase("byteOffset");
    if (accessor.contains("sparse")) {
      accessor["sparse"]["indices"].erase("bufferView");
      accessor["sparse"]["values"].erase("bufferView");
    }
  }
  for (auto& image : doc["images"]) image.erase("bufferView");
  return doc;
}

TEST(GltfModel, WritingKeepsEverythingAndEveryAccessorsData) {
  ModelBuilder b = rich_model();
  b.add_png_texture(4, 4);
  Model model = parse_model(b.glb(), {});
  Model again = parse_model(write_glb(model), {});
  Model original = parse_model(b.glb(), {});
  EXPECT_EQ(layout_free(again.doc), layout_free(original.doc));
  for (std::size_t i = 0; i < original.doc["accessors"].size(); ++i)
    EXPECT_EQ(read_accessor(again, i).bytes, read_accessor(original, i).bytes) << i;
  EXPECT_EQ(again.doc["buffers"].size(), 1u);
}

// An extension the writer does not know keeps the input's data only when its
// objects hold something that could be an accessor or buffer view index;
// that extension is then named in the warning.
TEST(GltfModel, UnknownExtensionsKeepTheInputsDataOnlyWhenTheyMayReferToIt) {
  struct Case {
    const char* name;
    Json body;
    bool may_refer;
  };
  const Case cases[] = {
      {"FB_ngon_encoding", Json::object(), false},
      {"VENDOR_style", {{"label", "7"}, {"scale", 2.5}, {"on", true}, {"tags", {"a", nullptr, -1}}}, false},
      {"VENDOR_version", {{"version", 1000}}, false},  // beyond every list
      {"VENDOR_lod", {{"levels", {{{"indices", 0}}}}}, true},
      {"VENDOR_view", {{"view", 1.0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    int mesh = b.add_grid_mesh("scan", 4000, {.normals = true});
    b.add_primitive(mesh, 2000, {.normals = true});
    for (Json& primitive : b.json()["meshes"][mesh]["primitives"]) primitive["extensions"][c.name] = c.body;
    b.json()["extensionsUsed"] = Json::array({c.name});
    std::string input = b.glb();
    Model model = parse_model(input, {});
    std::size_t input_accessors = model.doc["accessors"].size();
    simplify_meshes(model, 0.25, 0.05);
    std::optional<std::string> warning = kept_whole_warning(model.doc);
    std::string output = write_glb(model);
    Json doc = zivodozu::model::glb::gltf_document(output);
    EXPECT_EQ(doc["meshes"][mesh]["primitives"][1]["extensions"][c.name], c.body);
    if (c.may_refer) {
      ASSERT_TRUE(warning);
      EXPECT_NE(warning->find(std::string(" ") + c.name + " "), std::string::npos) << *warning;
      EXPECT_EQ(doc["accessors"].size(), input_accessors + 6);
      EXPECT_GT(output.size(), input.size());
    } else {
      EXPECT_FALSE(warning) << *warning;
      EXPECT_EQ(doc["accessors"].size(), 6u);  // position, normal and indices of each primitive
      EXPECT_EQ(doc["bufferViews"].size(), 6u);
      EXPECT_LT(output.size(), input.size() / 2);
    }
  }
}

TEST(NativeStages, SimplifyKeepsSkinTargetsAndOtherModes) {
  ModelBuilder b = rich_model();
  Model model = parse_model(b.glb(), {});
  Json lines = model.doc["meshes"][0]["primitives"][1];
  simplify_meshes(model, 0.25, 0.05);
  model = parse_model(write_glb(model), {});

  Json primitive = model.doc["meshes"][0]["primitives"][0];
  std::size_t vertices = model.doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()]["count"];
  auto indices = read_indices(model, primitive["indices"], vertices, "indices");
  EXPECT_LE(indices.size() / 3, 2000u * 0.25 * 1.1);
  EXPECT_GE(indices.size() / 3, 100u);
  for (const char* semantic : {"POSITION", "NORMAL", "JOINTS_0", "WEIGHTS_0"})
    EXPECT_EQ(model.doc["accessors"][primitive["attributes"][semantic].get<std::size_t>()]["count"], vertices)
        << semantic;
  std::size_t target = primitive["targets"][0]["POSITION"];
  EXPECT_EQ(model.doc["accessors"][target]["count"], vertices);
  Elements position = read_accessor(model, primitive["attributes"]["POSITION"]);
  auto [min, max] = bounds(position);
  const Json& accessor = model.doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()];
  EXPECT_EQ(accessor["min"], min);
  EXPECT_EQ(accessor["max"], max);
  EXPECT_EQ(model.doc["meshes"][0]["primitives"][1]["mode"], 1);
  EXPECT_EQ(model.doc["skins"].size(), 1u);
  EXPECT_EQ(model.doc["materials"][0]["extras"]["note"], "kept");
}

TEST(NativeStages, DracoMarksTheFileAndKeepsTargetsInVertexOrder) {
  Model model = parse_model(rich_model().glb(), {});
  compress_meshes(model);
  model.doc = zivodozu::model::glb::gltf_document(write_glb(model));  // the document as written, still compressed
  EXPECT_EQ(model.doc["extensionsRequired"], Json::array({DRACO_EXTENSION}));
  const Json& primitive = model.doc["meshes"][0]["primitives"][0];
  const Json& draco = primitive["extensions"][DRACO_EXTENSION];
  EXPECT_TRUE(draco["attributes"].contains("JOINTS_0"));
  EXPECT_FALSE(model.doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()].contains("bufferView"));
  // The sparse morph target stays outside, its count matching the vertices.
  EXPECT_EQ(model.doc["accessors"][primitive["targets"][0]["POSITION"].get<std::size_t>()]["count"],
            model.doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()]["count"]);
  EXPECT_FALSE(model.doc["meshes"][0]["primitives"][1].contains("extensions"));  // lines stay uncompressed
}

// A compressed input is decoded on loading into plain accessors: the same
// triangles, positions within the quantisation step, and the extension gone
// until the Draco stage adds it again. Data that does not decode is refused
// naming the primitive.
TEST(NativeStages, DracoInputIsDecodedOnLoading) {
  ModelBuilder b;
  b.add_grid_mesh("ground", 2000, {.normals = true, .uvs = true});
  Model original = parse_model(b.glb(), {});
  Model model = parse_model(b.glb(), {});
  compress_meshes(model);
  std::string compressed = write_glb(model);

  Model decoded = parse_model(compressed, {});
  EXPECT_FALSE(decoded.doc.contains("extensionsUsed"));
  EXPECT_FALSE(decoded.doc.contains("extensionsRequired"));
  const Json& primitive = decoded.doc["meshes"][0]["primitives"][0];
  EXPECT_FALSE(primitive.contains("extensions"));
  std::size_t position = primitive["attributes"]["POSITION"];
  std::size_t vertices = decoded.doc["accessors"][position]["count"];
  EXPECT_EQ(read_indices(decoded, primitive["indices"], vertices, "indices").size(), 3u * 2000);
  for (const char* semantic : {"NORMAL", "TEXCOORD_0"})
    EXPECT_EQ(decoded.doc["accessors"][primitive["attributes"][semantic].get<std::size_t>()]["count"], vertices);
  const Json& before = original.doc["accessors"][original.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<std::size_t>()];
  for (const char* bound : {"min", "max"})
    for (std::size_t axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(decoded.doc["accessors"][position][bound][axis].get<double>(), before[bound][axis].get<double>(), 1e-3);
  // Stages run on it as on any model.
  simplify_meshes(decoded, 0.5, 0.05);
  compress_meshes(decoded);
  EXPECT_EQ(parse_model(write_glb(decoded), {}).doc["meshes"][0]["primitives"].size(), 1u);

  Json doc = zivodozu::model::glb::gltf_document(compressed);
  std::size_t view = doc["meshes"][0]["primitives"][0]["extensions"][DRACO_EXTENSION]["bufferView"];
  std::size_t at = compressed.find("BIN\0") + 4 + doc["bufferViews"][view].value("byteOffset", std::size_t{0});
  for (std::size_t i = at; i < at + 24; ++i) compressed[i] = '\x7f';
  try {
    parse_model(compressed, {});
    ADD_FAILURE() << "corrupt Draco data was read";
  } catch (const zivodozu::base::InvalidValue& e) {
    EXPECT_NE(std::string(e.what()).find("meshes[0].primitives[0].extensions.KHR_draco_mesh_compression: "),
              std::string::npos)
        << e.what();
  }
}

// One read of the input serves several outputs (the LOD tiers): each file
// must be what a run of its own writes, whatever was made for the ones before.
TEST(NativeOptimizer, EachOutputOfOneReadMatchesARunOfItsOwn) {
  ModelBuilder b;
  int texture = b.add_png_texture(64, 32);
  b.add_grid_mesh("ground", 4000, {.normals = true, .uvs = true, .material = b.add_material("m", texture)});
  testsupport::TempDir dir;
  fs::path input = dir.path() / "in.glb";
  b.write_glb(input);
  const NativePlan plans[] = {{true, 0.5, 0.05, 16, true}, {true, 0.1, 0.1, 16, true}, {false, 1.0, 0.0, 8, false}};
  NativeOptimizer shared(input);
  for (std::size_t i = 0; i < std::size(plans); ++i) {
    SCOPED_TRACE(i);
    fs::path together = dir.path() / ("together" + std::to_string(i) + ".glb");
    fs::path alone = dir.path() / ("alone" + std::to_string(i) + ".glb");
    shared.write(together, plans[i]);
    optimize_natively(input, alone, plans[i]);
    EXPECT_EQ(testsupport::read_text(together), testsupport::read_text(alone));
  }
  Json doc = zivodozu::model::glb::gltf_document(testsupport::read_text(dir.path() / "together1.glb"));
  EXPECT_LT(doc["accessors"][doc["meshes"][0]["primitives"][0]["indices"].get<std::size_t>()]["count"].get<int>(), 3 * 4000 / 5);
}

TEST(NativeStages, EmptyImageDataChunksDoNotChangeTheResizedImage) {
  std::string png = testsupport::gltf::tiny_png(64, 32);
  std::string padded = png;
  padded.insert(8 + 25, std::string("\0\0\0\0IDAT\x35\xaf\x06\x1e", 12));  // an empty chunk after the header
  ImageJob plain{0, png, nullptr, {}}, with_empty{0, padded, nullptr, {}};
  resize_image(plain, 16);
  resize_image(with_empty, 16);
  EXPECT_FALSE(plain.result.empty());
  EXPECT_EQ(with_empty.result, plain.result);
}

// An image that already fits is written again only when that makes it
// smaller, with the same pixels; a JPEG that fits is never written again.
TEST(NativeStages, AFittingImageIsWrittenAgainOnlyWhenThatMakesItSmaller) {
  std::string stored = testsupport::gltf::tiny_png(64, 32);  // uncompressed, opaque RGBA
  ImageJob loose{0, stored, nullptr, {}};
  resize_image(loose, 64);
  ASSERT_FALSE(loose.result.empty());
  EXPECT_LT(loose.result.size(), stored.size() / 2);
  EXPECT_EQ(image_format(loose.result), ImageFormat::png);
  DecodedImage before = decode_image(stored, 4, "a"), after = decode_image(loose.result, 4, "b");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.pixels.get()), after.bytes()),
            std::string(reinterpret_cast<const char*>(before.pixels.get()), before.bytes()));

  ImageJob tight{0, loose.result, nullptr, {}};
  resize_image(tight, 64);
  EXPECT_TRUE(tight.result.empty());

  std::string jpeg = encode_jpeg(before, 100);
  ImageJob photo{0, jpeg, nullptr, {}};
  resize_image(photo, 64);
  EXPECT_TRUE(photo.result.empty());
}

// Inputs the fuzzer once broke the engine with: each must end in a model or
// one of the program's failures.
TEST(NativeStages, FuzzFindingsEndCleanly) {
  for (const auto& entry : fs::directory_iterator(fs::path(ZIVODOZU_SOURCE_DIR) / "tests/fixtures/gltf")) {
    SCOPED_TRACE(entry.path().filename().string());
    try {
      Model model = parse_model(testsupport::read_text(entry.path()), {});
      std::vector<std::string> warnings;
      simplify_meshes(model, 0.5, 0.05);
      resize_textures(model, 4, warnings);
      compress_meshes(model);
      parse_model(write_glb(model), {});
    } catch (const zivodozu::base::Failure&) {
    } catch (const zivodozu::base::OtherFailure&) {
    }
  }
}

}  // namespace
