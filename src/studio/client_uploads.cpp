// Uploads: the studio hands out temporary object-store credentials for one
// object, the bytes go there in one signed PUT, and later requests refer to
// the object by bucket and key.
#include "studio/client.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/mapped_file.hpp"
#include "studio/s3.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace zivodozu::studio {
namespace {

// The path as typed, without "." components, doubled separators or a
// trailing separator.
std::string shown_path(const std::string& path) {
  std::string out = path.size() > 0 && path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lower-cased text after the last full stop of the file name, when
// that full stop is neither its first nor its last character.
std::string extension(const std::string& path) {
  std::string name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::lower_ascii(name.substr(dot + 1));
}

// Sends the file's bytes; when the file was cut short or rewritten
// meanwhile, that is the failure (whatever the store made of the bytes), and
// nothing may refer to the object.
template <typename Send>
void send_unchanged(const fsutil::MappedFile& file, Send send) {
  try {
    send();
  } catch (...) {
    file.check_unchanged();
    throw;
  }
  file.check_unchanged();
}

}  // namespace

Json ZivodOzuent::upload_image(const std::string& path) {
  if (!exists(path)) throw MissingFile("图片文件不存在: " + shown_path(path));
  std::string format = extension(path);
  if (format.empty()) format = "png";
  if (format == "jpeg") format = "jpg";
  if (format != "png" && format != "jpg" && format != "webp")
    throw InvalidValue("不支持的图片格式: ." + format + " (支持 png/jpg/webp)");
  std::string content_type = format == "jpg" ? "image/jpeg" : "image/" + format;

  Json credentials =
      get_data("POST", "/v2/studio/storage/temporary_token", Json{{"client", "aws"}, {"format", format}});
  {
    fsutil::MappedFile file(path);
    send_unchanged(file, [&] { s3::upload_bytes(credentials, file.bytes(), meter_writer(), content_type); });
  }

  Json image = {{"bucket", require_member(credentials, "resource_bucket")},
                {"key", require_member(credentials, "resource_uri")}};
  Json audit = get_data("POST", "/v2/studio/audit/image", Json{{"image", image}});
  const Json& result = json_text::member(audit, "result");
  image["image_audit_result"] = result.is_null() ? Json("pass") : result;
  image["image_source"] = "upload";
  return image;
}

Json ZivodOzuent::upload_model(const std::string& path) {
  if (!exists(path)) throw MissingFile("模型文件不存在: " + shown_path(path));
  std::string format = extension(path);
  if (std::find(std::begin(MODEL_FORMATS), std::end(MODEL_FORMATS), format) == std::end(MODEL_FORMATS))
    throw InvalidValue("不支持的模型格式: ." + format + " (支持 glb/obj/fbx/stl)");

  Json credentials =
      get_data("POST", "/v2/studio/storage/temporary_token", Json{{"client", "aws"}, {"format", format}});
  {
    fsutil::MappedFile file(path);
    send_unchanged(file, [&] { s3::upload_bytes(credentials, file.bytes(), meter_writer()); });
  }
  return Json{{"format", format},
              {"model",
               {{"bucket", require_member(credentials, "resource_bucket")},
                {"key", require_member(credentials, "resource_uri")}}},
              {"name", file_name(path)}};
}

}  // namespace zivodozu::studio
