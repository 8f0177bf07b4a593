// A studio client on a fake studio, with a held JWT and private stores.
#pragma once

#include "app/accounts.hpp"
#include "studio/client.hpp"
#include "app/config.hpp"
#include "fake_studio.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

// A successful studio envelope around `data`.
inline zivodozu::engine::Json ok(const zivodozu::engine::Json& data) {
  return zivodozu::engine::Json{{"code", 0}, {"message", "ok"}, {"data", data}};
}

class StudioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT"}) unsetenv(name);
  }

  TempDir dir;
  // In a folder of their own, as at home: no output may land beside them.
  zivodozu::app::Config config{dir / ".kavro" / "config.json"};
  zivodozu::app::Accounts accounts{dir / ".kavro" / "accounts.json"};
  FakeStudio studio;
  zivodozu::studio::ZivodOzuent client{zivodozu::studio::ClientSources{
      .token = "jwt", .api_base = studio.base_url(), .accounts = &accounts, .config = &config}};
};

}  // namespace testsupport
