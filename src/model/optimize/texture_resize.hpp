// Texture resizing: PNG and JPEG images above a limit shrunk to fit it.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zivodozu::model {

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

}  // namespace zivodozu::model
