// Texture resizing: PNG and JPEG images above the limit are decoded, scaled
// down to fit it with their aspect ratio, and written again in their own
// format. The image codecs are the single-file stb ones, built here.
#include "model/native_stages.hpp"

#include "base/failure.hpp"
#include "model/big_blocks.hpp"
#include "model/work_budget.hpp"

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

constexpr int JPEG_QUALITY = 80;

enum class Format { png, jpeg, other };

Format format_of(std::string_view bytes) {
  if (bytes.substr(0, 4) == "\x89PNG") return Format::png;
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  return Format::other;
}

// The largest size within `limit` × `limit` with the same aspect ratio,
// rounded down, never enlarged and never below one pixel.
std::pair<int, int> fit_within(int width, int height, std::int64_t limit) {
  double w = width, h = height, edge = static_cast<double>(limit);
  if (w > edge) {
    h = std::floor(h * (edge / w));
    w = edge;
  }
  if (h > edge) {
    w = std::floor(w * (edge / h));
    h = edge;
  }
  return {std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h))};
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

struct Pixels {
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, stbi_image_free};
  int width = 0, height = 0, channels = 0;
};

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

// The image shrunk to fit `limit`, or empty when it already fits.
std::string resized(std::string_view bytes, Format format, std::int64_t limit, std::uint64_t work_limit,
                    const std::string& where) {
  std::optional<std::string> cleaned = format == Format::png ? without_empty_image_data(bytes) : std::nullopt;
  if (cleaned) bytes = *cleaned;
  if (bytes.size() > INT_MAX) throw InvalidValue(where + ": 图片过大");
  auto input = reinterpret_cast<const stbi_uc*>(bytes.data());
  int length = static_cast<int>(bytes.size());
  Pixels in;
  if (!stbi_info_from_memory(input, length, &in.width, &in.height, &in.channels))
    throw InvalidValue(where + ": 无法解码图片 (" + stbi_failure_reason() + ")");
  if (in.width <= limit && in.height <= limit) return {};
  int channels = in.channels;
  check_image_work(static_cast<std::uint64_t>(in.width), static_cast<std::uint64_t>(in.height),
                   static_cast<std::uint64_t>(channels), work_limit, where);
  in.data.reset(stbi_load_from_memory(input, length, &in.width, &in.height, &in.channels, channels));
  if (!in.data) throw InvalidValue(where + ": 无法解码图片 (" + stbi_failure_reason() + ")");

  // Shrinking averages the source pixels each target pixel covers (a box
  // filter): sharp enough for a smaller texture, and far cheaper than a
  // wide kernel on large images.
  auto [width, height] = fit_within(in.width, in.height, limit);
  ByteBuffer out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                 static_cast<std::size_t>(channels));
  int alpha = channels == 2 ? 1 : channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  if (!stbir_resize_uint8_generic(in.data.get(), in.width, in.height, 0, out.data(), width, height, 0, channels, alpha,
                                  0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr))
    throw std::runtime_error(where + ": 缩放失败");
  in.data.reset();

  std::string encoded;
  int ok = format == Format::png
               ? stbi_write_png_to_func(append_bytes, &encoded, width, height, channels, out.data(), width * channels)
               : stbi_write_jpg_to_func(append_bytes, &encoded, width, height, channels, out.data(), JPEG_QUALITY);
  if (!ok || encoded.empty()) throw std::runtime_error(where + ": 编码失败");
  return encoded;
}

std::string image_where(std::size_t image) { return "images[" + std::to_string(image) + "]"; }

}  // namespace

std::vector<ImageJob> image_jobs(const Model& model, std::vector<std::string>& warnings) {
  std::vector<ImageJob> jobs;
  const Json& images = json_text::member(model.doc, "images");
  if (!images.is_array()) return jobs;
  std::uint64_t limit = work_limit(model);
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string where = image_where(i);
    auto view = index_member(images[i], "bufferView", where);
    if (!view) continue;
    std::string_view bytes = view_bytes(model, *view);
    if (format_of(bytes) == Format::other) {
      const Json& mime = json_text::member(images[i], "mimeType");
      warnings.push_back("贴图 " + where + " 为 " + (mime.is_string() ? mime.get<std::string>() : "未知") +
                         " 格式，只缩放 PNG 与 JPEG，已保持原样");
      continue;
    }
    ImageJob& job = jobs.emplace_back();
    job.image = i;
    job.work_limit = limit;
    std::size_t buffer = json_text::member(model.doc, "bufferViews")[*view]["buffer"].get<std::size_t>();
    if (model.staging && buffer == *model.staging) {
      job.copy = std::make_shared<const std::string>(bytes);
      job.bytes = *job.copy;
    } else {
      job.bytes = bytes;
    }
  }
  return jobs;
}

void resize_image(ImageJob& job, std::int64_t limit) {
  job.result = resized(job.bytes, format_of(job.bytes), limit, job.work_limit, image_where(job.image));
}

void store_images(Model& model, const std::vector<ImageJob>& jobs) {
  for (const ImageJob& job : jobs) {
    if (job.result.empty()) continue;
    Json& image = model.doc["images"][job.image];
    image["bufferView"] = add_buffer_view(model, job.result);
    image["mimeType"] = format_of(job.bytes) == Format::png ? "image/png" : "image/jpeg";
  }
}

void resize_textures(Model& model, std::int64_t limit, std::vector<std::string>& warnings) {
  std::vector<ImageJob> jobs = image_jobs(model, warnings);
  for (ImageJob& job : jobs) resize_image(job, limit);
  store_images(model, jobs);
}

}  // namespace zivodozu::model
