// The real glTF command-line tool, installed for the tests by
// scripts/setup-test-gltf-transform: running it, and its validator's verdict.
#pragma once

#include "process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace e2e {

inline const std::filesystem::path TOOL_BIN = std::filesystem::path(ZIVODOZU_SOURCE_DIR) / ".npm-prefix/node_modules/.bin";

inline std::string tool_path() { return TOOL_BIN.string() + ":/usr/bin:/bin"; }

inline testsupport::RunResult run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return testsupport::run_process((TOOL_BIN / "gltf-transform").string(), args,
                                  {.env = {{"PATH", tool_path()}}, .cwd = cwd, .timeout_seconds = 600});
}

// No issue of severity 0 (error) in the validator's table.
inline void expect_valid(const std::filesystem::path& cwd, const std::string& file) {
  auto validation = run_tool({"validate", file, "--format", "csv"}, cwd);
  std::istringstream rows(validation.out);
  for (std::string row; std::getline(rows, row);) {
    std::size_t last = row.rfind(','), before = last == std::string::npos ? last : row.rfind(',', last - 1);
    if (before != std::string::npos) {
      EXPECT_NE(row.substr(before + 1, last - before - 1), "0") << file << ": " << row;
    }
  }
}

}  // namespace e2e
