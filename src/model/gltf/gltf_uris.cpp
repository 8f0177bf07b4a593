/*
 * Resolves the relative URIs of a model's buffers and images to real files, refusing any that
 * leave the model's folder or are not regular files, and reads their bytes under a size limit.
 * external_file decodes the URI, rejects schemes, absolute paths and NUL bytes, and compares the
 * resolved target against the resolved folder. external_bytes repeats that check, opens the file,
 * and confirms what the descriptor really refers to before reading. check_external_files runs the
 * same check on every non-data URI of a document and reads nothing.
 */
#include "model/gltf/gltf_uris.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"
#include "model/gltf/glb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace zivodozu::model {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& where, const std::string& what, const std::string& uri) {
  throw InvalidValue(where + ": " + what + ": " + uri);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_scheme(const std::string& path) {
  for (char c : path) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out = resolved;
  std::free(resolved);
  return out;
}

// Strict containment by string prefix ending at a '/': with folder "/m", "/m/a.bin" is inside, but
// "/mx/a.bin" and "/m" itself are not; a root folder contains everything.
bool inside(const fs::path& path, const fs::path& folder) {
  std::string p = path.string(), f = folder.string();
  if (f == "/") return true;
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// What the open descriptor really is, by the kernel's own record of it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return link;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; "%4g" and a trailing "%4" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_data_uri(std::string_view uri) { return uri.substr(0, 5) == "data:"; }

fs::path external_file(const std::string& uri, const fs::path& folder, const std::string& where) {
  std::string path = percent_decode(uri);
  // These checks run after decoding, so an encoded leading slash or "%00" is caught too.
  if (has_scheme(path) || path.empty() || path[0] == '/' || path.find('\0') != std::string::npos)
    refuse(where, "只支持相对路径或 data URI", uri);
  if (folder.empty()) refuse(where, "无法读取外部文件", uri);
  std::optional<fs::path> base = real_path(folder);
  std::optional<fs::path> file = base ? real_path(*base / path) : std::nullopt;
  if (!file) refuse(where, "无法读取外部文件", uri);
  if (!inside(*file, *base)) refuse(where, "外部文件不在模型所在的文件夹内", uri);
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) refuse(where, "无法读取外部文件", uri);
  if (!S_ISREG(st.st_mode)) refuse(where, "外部文件不是普通文件", uri);
  return *file;
}

std::string external_bytes(const std::string& uri, const fs::path& folder, const std::string& where,
                           std::uint64_t limit) {
  fs::path checked = external_file(uri, folder, where);
  std::optional<fsutil::RegularFile> file;
  try {
    file.emplace(checked);
  } catch (const Failure&) {
    refuse(where, "无法读取外部文件", uri);
  } catch (const OtherFailure&) {
    refuse(where, "外部文件不是普通文件", uri);
  }
  std::optional<fs::path> opened = opened_path(file->fd());
  // Catches a path swapped for a link between the check and the open; when the descriptor's path
  // cannot be read, this check is skipped.
  if (opened && *opened != checked) refuse(where, "外部文件不在模型所在的文件夹内", uri);
  if (file->size() > limit) refuse(where, "外部文件过大", uri);
  std::string bytes;
  // Reading up to limit + 1 bytes shows whether the file grew past the limit after its size was
  // taken; the next line refuses that case.
  file->read_into(bytes, limit + 1);
  if (bytes.size() > limit) refuse(where, "外部文件过大", uri);
  return bytes;
}

void check_external_files(const fs::path& model) { check_external_files(glb::read_gltf_file(model.string()), model); }

void check_external_files(const Json& doc, const fs::path& model) {
  fs::path folder = model.parent_path();
  // Only the uri members of buffers and images are checked; a missing list, a non-string uri or a
  // data: URI is passed over, and `where` reads like "images[4]".
  for (const char* list : {"buffers", "images"}) {
    const Json& entries = json_text::member(doc, list);
    if (!entries.is_array()) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Json& uri = json_text::member(entries[i], "uri");
      if (!uri.is_string() || is_data_uri(uri.get_ref<const std::string&>())) continue;
      external_file(uri.get<std::string>(), folder, std::string(list) + "[" + std::to_string(i) + "]");
    }
  }
}

}  // namespace zivodozu::model
