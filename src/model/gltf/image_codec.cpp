// The stb codecs, built here once for the whole model layer.
#include "model/gltf/image_codec.hpp"

#include "base/failure.hpp"
#include "model/gltf/big_blocks.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

// The codecs' buffers (a decoded texture is tens of megabytes) come from
// the engine's large-block memory; the codecs expect a null pointer, not an
// exception, when memory runs out.
namespace {
void* codec_allocate(std::size_t size) noexcept {
  try {
    return zivodozu::model::big_allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* codec_reallocate(void* block, std::size_t size) noexcept {
  try {
    return zivodozu::model::big_reallocate(block, size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace
#define STBI_MALLOC(size) codec_allocate(size)
#define STBI_REALLOC(block, size) codec_reallocate(block, size)
#define STBI_FREE(block) zivodozu::model::big_free(block)
#define STBIR_MALLOC(size, context) ((void)(context), codec_allocate(size))
#define STBIR_FREE(block, context) ((void)(context), zivodozu::model::big_free(block))
#define STBIW_MALLOC(size) codec_allocate(size)
#define STBIW_REALLOC(block, size) codec_reallocate(block, size)
#define STBIW_FREE(block) zivodozu::model::big_free(block)

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// A texture of 16384² RGBA already takes 1 GiB decoded; larger ones are refused.
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
// PNG data is deflated by zlib at its default level: faster than the
// codec's own deflate, and smaller.
#include <zlib.h>
namespace {
unsigned char* zlib_compress(unsigned char* data, int length, int* out_length, int /*quality*/) {
  uLongf size = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(codec_allocate(size));
  if (!out) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
    zivodozu::model::big_free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(size);
  return out;
}
}  // namespace
#define STBIW_ZLIB_COMPRESS zlib_compress
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace zivodozu::model {
namespace {

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The decoder copies from a null buffer when an image-data chunk is empty
// (harmless in practice, yet undefined); such chunks carry nothing, so a
// copy without them is decoded instead. Nullopt when there are none.
std::optional<std::string> without_empty_image_data(std::string_view png) {
  auto big_endian = [png](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  std::optional<std::string> copy;
  std::size_t at = 8;  // after the signature
  while (at + 12 <= png.size() && big_endian(at) <= png.size() - at - 12) {
    std::size_t next = at + 12 + big_endian(at);
    bool empty_data = next == at + 12 && png.substr(at + 4, 4) == "IDAT";
    if (empty_data && !copy)
      copy = std::string(png.substr(0, at));
    else if (copy && !empty_data)
      copy->append(png.substr(at, next - at));
    at = next;
  }
  if (copy) copy->append(png.substr(at));
  return copy;
}

}  // namespace

ImageFormat image_format(std::string_view bytes) {
  if (bytes.substr(0, 4) == "\x89PNG") return ImageFormat::png;
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::jpeg;
  return ImageFormat::other;
}

ImageSize image_size(std::string_view bytes, const std::string& where) {
  if (bytes.size() > INT_MAX) throw InvalidValue(where + ": 图片过大");
  ImageSize size;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                             &size.width, &size.height, &size.channels))
    throw InvalidValue(where + ": 无法解码图片 (" + stbi_failure_reason() + ")");
  return size;
}

DecodedImage decode_image(std::string_view bytes, int channels, const std::string& where) {
  std::optional<std::string> cleaned =
      image_format(bytes) == ImageFormat::png ? without_empty_image_data(bytes) : std::nullopt;
  if (cleaned) bytes = *cleaned;
  if (bytes.size() > INT_MAX) throw InvalidValue(where + ": 图片过大");
  DecodedImage image;
  int stored = 0;
  // The decoder's block comes from big_allocate, so the image owns it as is.
  image.pixels.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                           static_cast<int>(bytes.size()), &image.size.width, &image.size.height,
                                           &stored, channels));
  if (!image.pixels) throw InvalidValue(where + ": 无法解码图片 (" + stbi_failure_reason() + ")");
  image.size.channels = channels ? channels : stored;
  return image;
}

DecodedImage DecodedImage::blank(ImageSize size) {
  DecodedImage image;
  image.size = size;
  image.pixels.reset(static_cast<unsigned char*>(big_allocate(image.bytes())));
  std::fill_n(image.pixels.get(), image.bytes(), 0);
  return image;
}

DecodedImage shrink_image(const DecodedImage& image, int width, int height, const std::string& where) {
  DecodedImage out = DecodedImage::blank({width, height, image.size.channels});
  int channels = image.size.channels;
  int alpha = channels == 2 ? 1 : channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  if (!stbir_resize_uint8_generic(image.pixels.get(), image.size.width, image.size.height, 0, out.pixels.get(),
                                  width, height, 0, channels, alpha, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    throw std::runtime_error(where + ": 缩放失败");
  return out;
}

std::string encode_png(const DecodedImage& image) {
  std::string encoded;
  const ImageSize& s = image.size;
  if (!stbi_write_png_to_func(append_bytes, &encoded, s.width, s.height, s.channels, image.pixels.get(),
                              s.width * s.channels) ||
      encoded.empty())
    throw std::runtime_error("PNG 编码失败");
  return encoded;
}

std::string encode_jpeg(const DecodedImage& image, int quality) {
  std::string encoded;
  const ImageSize& s = image.size;
  if (!stbi_write_jpg_to_func(append_bytes, &encoded, s.width, s.height, s.channels, image.pixels.get(), quality) ||
      encoded.empty())
    throw std::runtime_error("JPEG 编码失败");
  return encoded;
}

}  // namespace zivodozu::model
