// Plain fetches of signed links (model files, images): no studio headers,
// no credentials, no retries.
#pragma once

#include "layers.hpp"

#include "engine/status_line.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace zivodozu::studio::download {

inline constexpr std::size_t CHUNK_SIZE = 65536;
inline constexpr double FILE_TIMEOUT = 300;    // seconds per network wait
inline constexpr double MEMORY_TIMEOUT = 120;  // seconds per network wait
inline constexpr const char* USER_AGENT = "Mozilla/5.0";
// A model held in memory is bounded like a local one read whole.
inline constexpr std::size_t MEMORY_LIMIT = std::size_t(1) << 30;

// Streams the body of `url` into `output_path` with constant memory and
// returns the path unchanged. The output rule of fsutil::output_target
// applies before anything is sent. Parent directories are created. The body goes
// to a temporary file beside the destination, renamed over it only once
// the whole body arrived: a failed or interrupted transfer leaves whatever
// was at the destination untouched and no temporary file behind.
// HTTP error statuses and network failures raise OtherFailure. The
// transfer's meter shows through `meter`, or nowhere without one.
std::filesystem::path to_file(const std::string& url, const std::filesystem::path& output_path,
                              const StatusLine::Write& meter = {});

// The whole body of `url` in memory; failures as for to_file, and
// http::AnswerTooLarge beyond MEMORY_LIMIT.
std::string to_memory(const std::string& url, double timeout_seconds = MEMORY_TIMEOUT);

}  // namespace zivodozu::studio::download
