#include "studio/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/failure.hpp"
#include "engine/fsutil.hpp"
#include "engine/http.hpp"
#include "engine/interrupt.hpp"
#include "studio/errors.hpp"
#include "studio/client_limits.hpp"
#include "engine/status_line.hpp"

namespace zivodozu::studio::download {
namespace {

namespace fs = std::filesystem;

http::Request plain_get(const std::string& url, double timeout) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", USER_AGENT}};
  request.timeout_seconds = timeout;
  request.min_bytes_per_second = TRANSFER_MIN_RATE;
  request.min_rate_window = limits().rate_window;
  return request;
}

[[noreturn]] void status_failure(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += ": " + response.reason;
  throw OtherFailure(text);
}

bool is_success(long status) { return status >= 200 && status < 300; }

// The directories a download had to create, removed again (innermost
// first, and only while empty) unless the download was kept: a failed
// command leaves no directories behind.
class MadeDirectories {
 public:
  explicit MadeDirectories(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty() && !exists(at); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code ec;
      fs::create_directory(*it, ec);
      if (ec) throw OtherFailure(ec.message() + ": '" + it->string() + "'");
      m_made.push_back(*it);
    }
  }
  ~MadeDirectories() {
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) ::rmdir(it->c_str());
  }
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;

  void keep() { m_made.clear(); }

 private:
  static bool exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::vector<fs::path> m_made;
};

}  // namespace

fs::path to_file(const std::string& url, const fs::path& output_path, const StatusLine::Write& meter_writer) {
  // Checked before the directories are made and the link is fetched: found
  // out only at the rename, a refused output would leave them behind.
  fs::path target = fsutil::output_target(output_path);
  MadeDirectories made(target.parent_path());

  fsutil::AtomicFile part(target);
  // The transport hands over whatever pieces arrive; they are gathered
  // into fixed-size chunks so the file is written in a few large calls.
  std::vector<char> chunk;
  chunk.reserve(CHUNK_SIZE);
  auto sink = [&](std::string_view piece) {
    interrupt::check();
    while (!piece.empty()) {
      size_t take = std::min(piece.size(), CHUNK_SIZE - chunk.size());
      chunk.insert(chunk.end(), piece.data(), piece.data() + take);
      piece.remove_prefix(take);
      if (chunk.size() == CHUNK_SIZE) {
        part.write(std::string_view(chunk.data(), chunk.size()));
        chunk.clear();
      }
    }
  };

  http::Request request = plain_get(url, FILE_TIMEOUT);
  TransferMeter meter("📥", meter_writer);
  request.progress = meter.callback();
  http::Response response;
  try {
    response = http::send_streamed(request, sink);
  } catch (const http::SendError& e) {
    throw TransferError(e.what());
  }
  if (!is_success(response.status)) status_failure(response);
  interrupt::check();
  part.write(std::string_view(chunk.data(), chunk.size()));
  part.commit();
  made.keep();
  return output_path;
}

std::string to_memory(const std::string& url, double timeout_seconds) {
  http::Response response;
  try {
    http::Request request = plain_get(url, timeout_seconds);
    request.max_answer_bytes = MEMORY_LIMIT;
    response = http::send(request);
  } catch (const http::SendError& e) {
    throw TransferError(e.what());
  }
  if (!is_success(response.status)) status_failure(response);
  return std::move(response.body);
}

}  // namespace zivodozu::studio::download
