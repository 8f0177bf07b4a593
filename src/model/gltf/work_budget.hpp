// How much memory a model may make the native engine use. A few kilobytes
// of glTF can ask for gigabytes: an accessor of millions of elements
// without a buffer view (all zeros), thousands of primitives that each
// decode the same large accessor, or a tiny image that declares a huge
// size. The work is worked out from the document's counts before anything
// is decoded and held against a limit that grows with the input.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstdint>
#include <string>

namespace zivodozu::model {

// Draco data decodes to many times its size; its bytes count this much more.
inline constexpr std::uint64_t DRACO_EXPANSION = 32;
inline constexpr std::uint64_t WORK_PER_INPUT_BYTE = 4;
inline constexpr std::uint64_t WORK_ALLOWANCE = std::uint64_t(128) << 20;

// The bytes of decoded data the engine may hold for this model.
std::uint64_t work_limit(const Model& model);

// Raises InvalidValue when decoding the model's triangle primitives (each
// distinct geometry once) would hold more than work_limit bytes.
void check_work(const Model& model);

// Raises InvalidValue naming `where` when decoding and shrinking an image
// of this size would hold more than `limit` bytes.
void check_image_work(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t limit,
                      const std::string& where);

}  // namespace zivodozu::model
