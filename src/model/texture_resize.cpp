// Texture resizing: PNG and JPEG images above the limit are decoded, scaled
// down to fit it with their aspect ratio, and written again in their own
// format.
#include "model/native_stages.hpp"

#include "base/failure.hpp"
#include "model/image_codec.hpp"
#include "model/work_budget.hpp"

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

// The image shrunk to fit `limit`, or empty when it already fits.
std::string resized(std::string_view bytes, Format format, std::int64_t limit, std::uint64_t work_limit,
                    const std::string& where) {
  ImageSize size = image_size(bytes, where);
  if (size.width <= limit && size.height <= limit) return {};
  check_image_work(static_cast<std::uint64_t>(size.width), static_cast<std::uint64_t>(size.height),
                   static_cast<std::uint64_t>(size.channels), work_limit, where);
  // Shrinking averages the source pixels each target pixel covers (a box
  // filter): sharp enough for a smaller texture, and far cheaper than a
  // wide kernel on large images.
  auto [width, height] = fit_within(size.width, size.height, limit);
  DecodedImage smaller = shrink_image(decode_image(bytes, size.channels, where), width, height, where);
  return format == Format::png ? encode_png(smaller) : encode_jpeg(smaller, JPEG_QUALITY);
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
