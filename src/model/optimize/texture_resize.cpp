// Texture resizing: PNG and JPEG images above the limit are decoded, scaled
// down to fit it with their aspect ratio, and written again in their own
// format; a PNG that fits is written again only when that makes it smaller.
#include "model/optimize/texture_resize.hpp"

#include "base/failure.hpp"
#include "model/gltf/image_codec.hpp"
#include "model/gltf/work_budget.hpp"

#include <cmath>

namespace zivodozu::model {
namespace {

constexpr int JPEG_QUALITY = 80;

using Format = ImageFormat;
Format format_of(std::string_view bytes) { return image_format(bytes); }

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

// The pixels with the channels they need: an alpha that is opaque
// throughout and colour that is grey throughout are left out, which a viewer
// reads back as the same colours.
DecodedImage fewest_channels(DecodedImage image) {
  const ImageSize& size = image.size;
  int channels = size.channels;
  bool alpha = channels == 2 || channels == 4, colour = channels >= 3;
  std::size_t pixels = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
  const unsigned char* p = image.pixels.get();
  bool opaque = alpha, grey = colour;
  for (std::size_t i = 0; i < pixels && (opaque || grey); ++i, p += channels) {
    if (opaque && p[channels - 1] != 255) opaque = false;
    if (grey && (p[0] != p[1] || p[0] != p[2])) grey = false;
  }
  if (!opaque && !grey) return image;
  int kept = (grey ? 1 : colour ? 3 : 1) + (alpha && !opaque ? 1 : 0);
  DecodedImage fewer = DecodedImage::blank({size.width, size.height, kept});
  const unsigned char* from = image.pixels.get();
  unsigned char* to = fewer.pixels.get();
  for (std::size_t i = 0; i < pixels; ++i, from += channels, to += kept) {
    int c = 0;
    for (; c < (grey ? 1 : colour ? 3 : 1); ++c) to[c] = from[c];
    if (c < kept) to[c] = from[channels - 1];
  }
  return fewer;
}

// The image shrunk to fit `limit`; or, for a PNG that already fits, written
// again when that makes it smaller (an uncompressed or loosely packed file,
// an opaque alpha, grey stored as colour). Empty when the image stays as it
// is. A JPEG that fits is never written again: each encoding loses detail.
std::string resized(std::string_view bytes, Format format, std::int64_t limit, std::uint64_t work_limit,
                    const std::string& where) {
  ImageSize size = image_size(bytes, where);
  bool fits = size.width <= limit && size.height <= limit;
  std::uint64_t decoded = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) *
                          static_cast<std::uint64_t>(size.channels);
  if (fits && (format != Format::png || 2 * decoded > work_limit)) return {};
  check_image_work(static_cast<std::uint64_t>(size.width), static_cast<std::uint64_t>(size.height),
                   static_cast<std::uint64_t>(size.channels), work_limit, where);
  DecodedImage image = decode_image(bytes, size.channels, where);
  if (!fits) {
    // Shrinking averages the source pixels each target pixel covers (a box
    // filter): sharp enough for a smaller texture, and far cheaper than a
    // wide kernel on large images.
    auto [width, height] = fit_within(size.width, size.height, limit);
    image = shrink_image(image, width, height, where);
  }
  if (format == Format::jpeg) return encode_jpeg(image, JPEG_QUALITY);
  std::string encoded = encode_png(fewest_channels(std::move(image)));
  if (fits && encoded.size() >= bytes.size()) return {};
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
