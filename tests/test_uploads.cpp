#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "fake_object_store.hpp"
#include "fake_studio.hpp"
#include "studio_fixture.hpp"
#include "studio/client_limits.hpp"
#include "studio/download.hpp"
#include "app/output.hpp"

using namespace zivodozu;
using namespace zivodozu::studio;
using testsupport::FakeObjectStore;
using testsupport::ok;

namespace {

const std::string TOKEN_PATH = "/v2/studio/storage/temporary_token";
const std::string AUDIT_PATH = "/v2/studio/audit/image";

// A client on the fake studio whose uploads go to a local object store.
class UploadTest : public testsupport::StudioClientTest {
 protected:
  void SetUp() override {
    StudioClientTest::SetUp();
    if (const char* old = std::getenv("CURL_CA_BUNDLE")) saved_bundle = old;
    setenv("CURL_CA_BUNDLE", store.ca_file().c_str(), 1);
  }
  void TearDown() override {
    if (saved_bundle)
      setenv("CURL_CA_BUNDLE", saved_bundle->c_str(), 1);
    else
      unsetenv("CURL_CA_BUNDLE");
  }

  std::string file(const std::string& name, const std::string& content) {
    testsupport::write_text(dir / name, content);
    return (dir / name).string();
  }


  FakeObjectStore store;
  std::optional<std::string> saved_bundle;
};

TEST_F(UploadTest, ImagesAreStoredSignedAuditedAndDescribed) {
  struct Case {
    const char* name;
    const char* format;
    const char* content_type;
    Json audit;  // data of the audit answer
    Json audit_result;
  };
  const Case cases[] = {
      {"photo.JPEG", "jpg", "image/jpeg", Json::object(), "pass"},
      {"scan", "png", "image/png", nullptr, "pass"},
      {"view.webp", "webp", "image/webp", {{"result", "review"}}, "review"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "uploads/" + std::to_string(n++) + "/" + c.name;
    std::string bytes = std::string("\x89\0\xff image ", 10) + c.name;
    std::string path = file(c.name, bytes);
    studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", key)));
    studio.expect("POST", AUDIT_PATH).reply_json(200, ok(c.audit));

    Json image = client.upload_image(path);
    EXPECT_EQ(image, (Json{{"bucket", "kavro-test"},
                           {"key", key},
                           {"image_audit_result", c.audit_result},
                           {"image_source", "upload"}}));

    auto requests = studio.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].json(), (Json{{"client", "aws"}, {"format", c.format}}));
    EXPECT_EQ(requests.back().json(), (Json{{"image", {{"bucket", "kavro-test"}, {"key", key}}}}));

    auto stored = store.received().back();
    EXPECT_TRUE(stored.signed_ok) << stored.problem;
    EXPECT_EQ(stored.method, "PUT");
    EXPECT_EQ(stored.key, key);
    EXPECT_EQ(stored.body, bytes);
    EXPECT_EQ(stored.header("Content-Type"), c.content_type);
  }
}

TEST_F(UploadTest, KeysWithBlanksAndNonAsciiArriveIntact) {
  std::string key = "user models/2026 12/模型 v2 (final)?#.glb";
  std::string path = file("mesh.GLB", "glTF binary");
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", key)));

  Json record = client.upload_model(path);
  EXPECT_EQ(record, (Json{{"format", "glb"}, {"model", {{"bucket", "kavro-test"}, {"key", key}}}, {"name", "mesh.GLB"}}));
  EXPECT_EQ(studio.requests().front().json(), (Json{{"client", "aws"}, {"format", "glb"}}));
  auto stored = store.received();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].signed_ok) << stored[0].problem;
  EXPECT_EQ(stored[0].key, key);
  EXPECT_EQ(stored[0].body, "glTF binary");
  EXPECT_EQ(stored[0].header("Content-Type"), "application/octet-stream");
}

// The client's transfers show their meters through the Out it was given,
// the terminal decisions included, and nothing else of theirs reaches it.
TEST_F(UploadTest, TransfersShowTheirMetersThroughTheOutput) {
  std::ostringstream out_text, err_text;
  Out out(false, out_text, err_text);
  out.show_status_on(&err_text);
  client.set_output(out);

  std::string path = file("mesh.glb", std::string(std::size_t(256) << 10, 'm'));
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", "u/mesh.glb")));
  client.upload_model(path);
  std::string shown = err_text.str();
  EXPECT_EQ(shown.rfind("\r📤 ", 0), 0u) << shown;
  EXPECT_NE(shown.find(" / 256.0 KiB  "), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\r');

  err_text.str("");
  studio.expect("GET", "/files/m.glb").reply(200, std::string(std::size_t(64) << 10, 'g'));
  client.download(studio.base_url() + "/files/m.glb", (dir / "m.glb").string());
  shown = err_text.str();
  EXPECT_EQ(shown.rfind("\r📥 ", 0), 0u) << shown;
  EXPECT_NE(shown.find(" / 64.0 KiB  "), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\r');
  EXPECT_EQ(out_text.str(), "");
}

TEST_F(UploadTest, RefusedBeforeAnythingIsSent) {
  std::string gif = file("pic.gif", "GIF89a");
  std::string gltf = file("mesh.gltf", "{}");
  std::string bare = file("mesh", "x");
  struct Case {
    bool image;
    std::string path;
    std::string message;
    bool missing;
  };
  const Case cases[] = {
      {true, gif, "不支持的图片格式: .gif (支持 png/jpg/webp)", false},
      {false, gltf, "不支持的模型格式: .gltf (支持 glb/obj/fbx/stl)", false},
      {false, bare, "不支持的模型格式: . (支持 glb/obj/fbx/stl)", false},
      {true, "./nowhere//sub/./photo.png/", "图片文件不存在: nowhere/sub/photo.png", true},
      {false, "/no/such/./mesh.glb", "模型文件不存在: /no/such/mesh.glb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      c.image ? client.upload_image(c.path) : client.upload_model(c.path);
      FAIL() << "accepted";
    } catch (const MissingFile& e) {
      EXPECT_TRUE(c.missing);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const InvalidValue& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(studio.requests().empty());
  EXPECT_TRUE(store.received().empty());
}

TEST_F(UploadTest, StoreFailuresNeverShowTheCredentials) {
  std::string path = file("mesh.obj", "v 0 0 0");
  // A refusal that echoes the request, as S3's own error pages do.
  store.fail_next(403,
                  "<Error><Code>AccessDenied</Code><Auth>{authorization}</Auth><Token>{token}</Token>"
                  "<Secret>" + store.keys().secret_key + "</Secret></Error>");
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", "m/1.obj")));
  try {
    client.upload_model(path);
    FAIL() << "accepted";
  } catch (const OtherFailure& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("对象存储上传失败: HTTP 403 Forbidden: <Error><Code>AccessDenied</Code>", 0), 0u) << text;
    auto put = store.received().back();
    for (std::string secret : {put.header("Authorization").value_or("?"), store.keys().session_token,
                               store.keys().secret_key}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    std::string signature = put.header("Authorization")->substr(put.header("Authorization")->rfind('=') + 1);
    EXPECT_EQ(text.find(signature), std::string::npos);
  }

  // A dropped connection is an other failure too, and not retried.
  store.drop_next();
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", "m/2.obj")));
  EXPECT_THROW(client.upload_model(path), OtherFailure);
  EXPECT_EQ(store.received().size(), 2u);
}

TEST_F(UploadTest, ADirectoryFailsWhenReadAfterTheCredentials) {
  std::filesystem::create_directories(dir / "photos.png");
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", "k.png")));
  EXPECT_THROW(client.upload_image((dir / "photos.png").string()), OtherFailure);
  EXPECT_TRUE(store.received().empty());
}

TEST_F(UploadTest, AnIncompleteCredentialsRecordIsAnOtherFailure) {
  std::string path = file("a.png", "png");
  Json creds = store.credentials("kavro-test", "k.png");
  creds.erase("sts_sk");
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(creds));
  studio.expect("POST", TOKEN_PATH).reply_json(200, ok(nullptr));
  for (int i = 0; i < 2; ++i) EXPECT_THROW(client.upload_image(path), OtherFailure);
  EXPECT_TRUE(store.received().empty());
}

// A studio or object store that sends (or takes) a byte at a time, which the
// limit on each network wait alone would accept for ever, ends as a time-out.
// The limits are shortened to 6 s for an exchange and a 3 s rate window.
class DrippingPeer : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    set_limits({.exchange_deadline = 6, .rate_window = 3});
  }
  void TearDown() override {
    set_limits({});
    UploadTest::TearDown();
  }
};

TEST_F(DrippingPeer, EndsAsATimeOut) {
  const std::string payment = "/v2/studio/user/profile/payment";
  struct Case {
    const char* label;
    std::function<void()> run;
    std::string error;
    std::size_t studio_requests;
    double at_least, at_most;  // seconds the run takes
  };
  const Case cases[] = {
      {"JSON call",
       [&] {
         studio.expect("GET", payment).reply(200, ok({{"wallet", {{"total_credit", 1}}}}).dump()).drip(1);
         client.get_data("GET", payment);
       },
       "timed out: the exchange took longer than 6 seconds", 1, 5.5, 20},
      {"download",
       [&] {
         studio.expect("GET", "/files/m.glb").reply(200, std::string(200, 'g')).drip(1);
         download::to_file(studio.base_url() + "/files/m.glb", dir / "m.glb");
       },
       "timed out: under 1 KiB per second for 3 seconds", 1, 2.5, 20},
      // More than the socket buffers hold, so the store's pace shows.
      {"upload",
       [&] {
         std::string big = file("big.glb", std::string(std::size_t(24) << 20, 'u'));
         studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", "u/big.glb")));
         store.trickle_next();
         client.upload_model(big);
       },
       "对象存储上传失败: timed out: under 1 KiB per second for 3 seconds", 1, 2.5, 20},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto start = std::chrono::steady_clock::now();
    try {
      c.run();
      ADD_FAILURE() << "no time-out";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_EQ(studio.requests().size() - before, c.studio_requests);
    before = studio.requests().size();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "m.glb"));
}

}  // namespace
