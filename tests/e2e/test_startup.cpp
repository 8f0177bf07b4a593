#include "e2e.hpp"

#include <gtest/gtest.h>

using e2e::Sandbox;

// The network library (and the TLS stack behind it) is loaded on the first
// request only, the crypto library on the first signed upload; commands that
// never talk to the studio must not pay for them.
TEST(Startup, LocalCommandsNeverLoadTheNetworkLibrary) {
  Sandbox box;
  testsupport::write_text(box.home / "broken.glb", "not a model");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"config", "show"}, {"--json", "config", "show"}, {"account", "list"},
        {"inspect", (box.home / "broken.glb").string()}}) {
    testsupport::RunOptions options;
    options.env["LD_DEBUG"] = "libs";
    auto r = box.run(args, options);
    std::string line = args.back();
    // The loader's trace is there, so its silence about libcurl means something.
    EXPECT_NE(r.err.find("calling init:"), std::string::npos) << line;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << line;
    EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << line;  // only signing an upload needs it
  }
}

TEST(Startup, UnloadableNetworkLibraryIsReportedAsAnOtherFailure) {
  Sandbox box;
  testsupport::TempDir libs;
  struct Case {
    std::string content;  // of the libcurl.so.4 found first
    std::string reason;
  };
  for (const Case& c : {Case{"", "libcurl could not be loaded: "},
                        Case{testsupport::read_text("/lib/x86_64-linux-gnu/libdl.so.2"),
                             "libcurl could not be loaded: missing symbol curl_global_init"}}) {
    testsupport::write_text(libs / "libcurl.so.4", c.content);
    testsupport::RunOptions options;
    options.env = {{"LD_LIBRARY_PATH", libs.path().string()},
                   {"KAVRO_TOKEN", "not-a-jwt"},
                   {"KAVRO_API_BASE", "http://127.0.0.1:9"}};
    options.timeout_seconds = 30;
    auto r = box.run({"assets"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("❌ 运行错误: " + c.reason, 0), 0u) << r.err;
  }
}
