#include "converted_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

const fs::path CONVERTER = "/usr/bin/assimp";

// What makes a conversion: the source file and the converter, by path,
// size and modification time.
std::string identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return file.string();
  return file.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

fs::path kept_for(const fs::path& source) {
  size_t key = std::hash<std::string>{}(identity(source) + "|" + identity(CONVERTER));
  return fs::path(ZIVODOZU_FIXTURE_DIR) / (source.stem().string() + "-" + std::to_string(key) + ".glb");
}

}  // namespace

RunResult convert_to_glb(const fs::path& source, const fs::path& to) {
  fs::path kept = kept_for(source);
  std::error_code ec;
  if (!fs::exists(kept, ec)) {
    fs::create_directories(kept.parent_path());
    // Made beside the kept name and renamed into place, so that processes
    // converting at the same time each see a whole file or none.
    fs::path part = kept.string() + "." + std::to_string(::getpid()) + ".glb";
    RunResult r = run_process(CONVERTER.string(), {"export", source.string(), part.string()}, {.cwd = kept.parent_path()});
    if (r.status != 0) {
      fs::remove(part, ec);
      return r;
    }
    fs::rename(part, kept);
  }
  fs::copy_file(kept, to, fs::copy_options::overwrite_existing);
  return {.status = 0};
}

}  // namespace testsupport
