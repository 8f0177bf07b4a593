// A studio client on a fake studio, with a held JWT and private stores.
#pragma once

#include "accounts.hpp"
#include "client.hpp"
#include "config.hpp"
#include "fake_studio.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

// A successful studio envelope around `data`.
inline zivodozu::Json ok(const zivodozu::Json& data) {
  return zivodozu::Json{{"code", 0}, {"message", "ok"}, {"data", data}};
}

class StudioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT"}) unsetenv(name);
  }

  TempDir dir;
  zivodozu::Config config{dir / "config.json"};
  zivodozu::Accounts accounts{dir / "accounts.json"};
  FakeStudio studio;
  zivodozu::ZivodOzuent client{zivodozu::ClientSources{
      .token = "jwt", .api_base = studio.base_url(), .accounts = &accounts, .config = &config}};
};

}  // namespace testsupport
