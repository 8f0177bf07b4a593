// Feeds arbitrary bytes through the document readers and the report builder.
// Every input must end in a document, a report, or one of the program's own
// failure kinds: a crash, a sanitizer report or any other exception is a bug.
// The file reader, which takes a shortcut for regular GLB files, must also
// reach the same outcome as the whole-bytes reader.
#include "studio/errors.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/glb_report.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <typeinfo>
#include <unistd.h>

namespace {

template <typename Read>
std::string outcome(Read read) {
  try {
    return "document " + zivodozu::engine::json_text::body(read());
  } catch (const zivodozu::base::Failure& e) {
    return std::string(typeid(e).name()) + " " + e.what();
  } catch (const zivodozu::base::OtherFailure& e) {
    return std::string("other ") + e.what();
  }
}

int memory_file() {
  static int fd = memfd_create("fuzz_gltf", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string from_bytes = outcome([&] { return zivodozu::model::glb::gltf_document(bytes); });

  int fd = memory_file();
  if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (outcome([&] { return zivodozu::model::glb::read_gltf_file(path); }) != from_bytes) std::abort();
  }

  try {
    zivodozu::engine::Json document = zivodozu::model::glb::gltf_document(bytes);
    zivodozu::engine::Json report = zivodozu::model::glb::inspect_document(document, "/fuzz/model.glb", size, "model.glb");
    zivodozu::model::glb::report_lines(report);
    zivodozu::engine::json_text::document(report);
    zivodozu::model::glb::node_names(bytes);
  } catch (const zivodozu::base::Failure&) {
  } catch (const zivodozu::base::OtherFailure&) {
  }
  return 0;
}
