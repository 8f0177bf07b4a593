// The stages of the native engine, each editing a loaded model in place.
#pragma once

#include "model/gltf/gltf_model.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/optimize/mesh_simplify.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zivodozu::model {

// One triangle primitive after welding, ready to be simplified any number
// of times (one per output file).
struct WeldedPrimitive {
  std::size_t mesh = 0, primitive = 0;
  std::vector<std::pair<std::size_t, std::size_t>> copies;  // mesh and primitive of others with the same geometry
  Geometry geometry;
  std::vector<float> positions;  // x, y, z per welded vertex, when POSITION holds other than plain floats
  TriangleParts parts;           // how a large list is cut to be simplified in parts
};

// Joins the triangle primitives that share a material and an attribute
// layout, across the meshes of the scene's static nodes (no skin, morph
// weights or animation at or above them, each mesh shown by that node
// alone), into one primitive each, node transforms applied, in a new mesh
// on a new root node named "merged". Every node stays, with its name and
// place; those whose mesh was joined whole lose their mesh. A primitive
// that no primitive of another mesh shares with stays where it is. Returns the primitives
// joined (0: the model is as it was).
std::size_t merge_meshes(Model& model);

// Thins the node animations (translation, rotation and scale tracks,
// LINEAR or STEP, float keys, each sampler used by one channel): drops the
// keys that interpolating between the kept ones reproduces within a small
// tolerance, leaves one key of a track that never changes (and drops the
// channel when that key is the node's own pose), and lets tracks with the
// same key times share one time accessor; rotations are stored as
// normalised 16-bit integers. Returns the keys and channels dropped.
std::size_t thin_animations(Model& model);

// Welds identical vertices of every triangle primitive (strips and fans
// become lists). Other modes are left out. Each mesh is read once however
// many nodes use it, and each geometry once however many primitives hold it.
std::vector<WeldedPrimitive> weld_meshes(const Model& model);

// Triangles over all simplified primitives: those aimed at, those kept, and
// how many primitives the error limit stopped more than a tenth above their
// aim (their regular result kept, see simplify_triangles).
struct SimplifyTally {
  std::size_t target = 0, kept = 0, missed = 0;
};

// Simplifies each welded primitive toward `ratio` of its indices within
// `error` and stores the result in `model` in place of the primitive's data.
SimplifyTally simplify_welded(Model& model, const std::vector<WeldedPrimitive>& welded, double ratio, double error);

// Both steps in one.
SimplifyTally simplify_meshes(Model& model, double ratio, double error);

// A PNG or JPEG image to be shrunk, with the bytes it holds.
struct ImageJob {
  std::size_t image = 0;
  std::string_view bytes;
  std::shared_ptr<const std::string> copy;  // holds the bytes when they live in the staging buffer, which edits may move
  std::string result;  // the image to store, or empty when the input's stays
  std::uint64_t work_limit = UINT64_MAX;  // bytes decoding it may hold (image_jobs sets the model's work_limit)
};

// The images `resize_textures` would look at, with a warning for each of
// another format.
std::vector<ImageJob> image_jobs(const Model& model, std::vector<std::string>& warnings);

// Decodes, shrinks and encodes one image; touches no model, so it may run
// beside the other stages.
void resize_image(ImageJob& job, std::int64_t limit);

// Puts the results of finished jobs into the model.
void store_images(Model& model, const std::vector<ImageJob>& jobs);

// Shrinks PNG and JPEG images with an edge above `limit` to fit it, keeping
// aspect ratio and format, and writes a PNG that fits again when that makes
// it smaller; appends a warning for each image of another format.
void resize_textures(Model& model, std::int64_t limit, std::vector<std::string>& warnings);

// Compresses every indexed or unindexed triangle-list primitive with Draco
// (KHR_draco_mesh_compression).
void compress_meshes(Model& model);

}  // namespace zivodozu::model
