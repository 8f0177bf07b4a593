// PNG and JPEG decoding and encoding for the model layer (texture resizing,
// rendered pictures). The codecs are the single-file stb ones; their
// buffers come from the engine's large-block memory.
#pragma once

#include "layers.hpp"

#include "model/gltf/big_blocks.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zivodozu::model {

enum class ImageFormat { png, jpeg, other };

ImageFormat image_format(std::string_view bytes);

struct ImageSize {
  int width = 0, height = 0, channels = 0;
};

struct BigFree {
  void operator()(unsigned char* block) const noexcept { big_free(block); }
};

// Decoded pixels, `channels` bytes each, rows top to bottom.
struct DecodedImage {
  ImageSize size;
  std::unique_ptr<unsigned char[], BigFree> pixels;

  std::size_t bytes() const {
    return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) *
           static_cast<std::size_t>(size.channels);
  }
  // A blank image of this size (every byte 0).
  static DecodedImage blank(ImageSize size);
};

// The size and channel count an image declares; InvalidValue naming
// `where` when it cannot be decoded.
ImageSize image_size(std::string_view bytes, const std::string& where);

// The whole image with `channels` channels per pixel (0: as stored).
// InvalidValue naming `where` when it cannot be decoded.
DecodedImage decode_image(std::string_view bytes, int channels, const std::string& where);

// The image scaled to `width` × `height` by averaging (a box filter).
DecodedImage shrink_image(const DecodedImage& image, int width, int height, const std::string& where);

std::string encode_png(const DecodedImage& image);
std::string encode_jpeg(const DecodedImage& image, int quality);

}  // namespace zivodozu::model
