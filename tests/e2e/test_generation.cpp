// text, image, multiview, batch and import against the fake studio and the
// local object store.
#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fake_object_store.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

using e2e::parse_json;
using Json = nlohmann::ordered_json;
using testsupport::FakeObjectStore;
using testsupport::FakeStudio;
using testsupport::ok;
namespace fs = std::filesystem;

namespace {

// Each upload is scripted as one POST here, and the answer holds store credentials for a bucket
// and key chosen by the test, so the key the program uploads to is known in advance.
const std::string TOKEN_PATH = "/v2/studio/storage/temporary_token";
// Image uploads are followed by one POST here. The Import tests script no audit exchange, only the
// token.
const std::string AUDIT_PATH = "/v2/studio/audit/image";

// One run of the program against a fresh fake studio and object store, in
// a working directory of its own.
struct Session {
  // Runs the built program. The Sessions below also use its kavro() path for the accounts file.
  e2e::Sandbox box;
  FakeStudio studio;
  FakeObjectStore store;
  testsupport::TempDir work;
  // Passed as KAVRO_TOKEN on every run made through operator().
  std::string jwt = testsupport::jwt_expiring_in(3600);

  // Points the program at the fake studio and gives it the object store's CA file through both
  // SSL_CERT_FILE and CURL_CA_BUNDLE. It runs inside the session's own working directory.
  testsupport::RunResult operator()(const std::vector<std::string>& args) {
    return box.run(args, {.env = {{"KAVRO_API_BASE", studio.base_url()},
                                  {"KAVRO_TOKEN", jwt},
                                  {"SSL_CERT_FILE", store.ca_file()},
                                  {"CURL_CA_BUNDLE", store.ca_file()}},
                          .cwd = work.path()});
  }

  // Writes the file into the working directory and returns the bare name. The program runs with
  // that directory as cwd, so the bare name resolves there.
  std::string file(const std::string& name, const std::string& content = "image bytes") {
    testsupport::write_text(work / name, content);
    return name;
  }

  // The token, PUT and audit exchanges of one image upload.
  void expect_image(const std::string& key, const Json& audit = Json::object()) {
    studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", key)));
    studio.expect("POST", AUDIT_PATH).reply_json(200, ok(audit));
  }

  // The image reference the program should send after a passing audit, using the bucket and key
  // that expect_image scripted.
  Json image_object(const std::string& key) const {
    return {{"bucket", "kavro-test"}, {"key", key}, {"image_audit_result", "pass"}, {"image_source", "upload"}};
  }

  // Returns the body of the first request to path. If there was none, the test is marked failed
  // and null is returned, which also fails the caller's comparison.
  Json request_body(const std::string& path) const {
    for (const auto& r : studio.requests())
      if (r.path == path) return r.json();
    ADD_FAILURE() << "no request to " << path;
    return nullptr;
  }
};

// Body fields expected when no option changes them. Expected bodies are built from this with
// with() and prefixed().
Json generation_defaults() {
  return {{"model_version", "v3.1-20240720"}, {"face_limit", 2000000}, {"quad", false},
          {"texture", true},                  {"pbr", true},           {"delight", true},
          {"texture_quality", "detailed"},    {"geometry_quality", "detailed"},
          {"t_pose", false},                  {"visibility", "shareable"},
          {"smart_poly", false},              {"model_count", 1}};
}

// Keys in changes replace or append to those in base. ordered_json replaces a key in place, so
// with(defaults, SMART) keeps model_version first and smart_poly in its slot.
Json with(Json base, const Json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}

// Puts field first and then rest in its own order. ordered_json equality compares key order, so
// the expected body must match the sent order exactly.
Json prefixed(const char* field, const Json& value, const Json& rest) {
  Json body = {{field, value}};
  for (const auto& [k, v] : rest.items()) body[k] = v;
  return body;
}

// The fields --smart-mesh is expected to change, laid over the defaults with with().
const Json SMART = {{"model_version", "Mirel-v2.0-20240915"}, {"face_limit", 25000}, {"quad", true}, {"smart_poly", true}};
// The submission answer the fake studio returns. JSON mode must print exactly this document.
const Json SUBMITTED = {{"project_id", "p1"}, {"operator_id", "o1"}};

TEST(Generation, TextSendsThePromptThenTheGenerationBody) {
  struct Case {
    std::vector<std::string> extra;
    Json changes;
  };
  // Two runs: plain defaults, and --smart-mesh, whose body must carry the SMART overrides.
  const Case cases[] = {{{}, Json::object()}, {{"--smart-mesh"}, SMART}};
  for (const auto& c : cases) {
    Session run;
    run.studio.expect("POST", "/v2/studio/operation/text_to_model").reply_json(200, ok(SUBMITTED));
    std::vector<std::string> args = {"text", "-p", "a wooden barrel"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run.request_body("/v2/studio/operation/text_to_model"),
              prefixed("prompt", "a wooden barrel", with(generation_defaults(), c.changes)));
    // rfind(prefix, 0) == 0 holds only when the output starts with the prefix.
    EXPECT_EQ(r.out.rfind("✅ 任务已提交\nproject_id  : p1\n", 0), 0u) << r.out;
  }
}

TEST(Generation, ImageUploadsAuditsAndPrintsOnlyTheDocumentInJsonMode) {
  Session run;
  // Despite the uppercase .JPEG extension, the upload must be stored as in/photo.jpg with
  // Content-Type image/jpeg.
  run.file("photo.JPEG");
  run.expect_image("in/photo.jpg");
  run.studio.expect("POST", "/v2/studio/operation/image_to_model").reply_json(200, ok(SUBMITTED));
  auto r = run({"image", "-i", "photo.JPEG", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out), SUBMITTED);
  EXPECT_EQ(run.request_body("/v2/studio/operation/image_to_model"),
            prefixed("image", run.image_object("in/photo.jpg"), generation_defaults()));
  // Exactly one PUT reaches the store, and it must verify against the scripted credentials.
  auto stored = run.store.received();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].signed_ok) << stored[0].problem;
  EXPECT_EQ(stored[0].header("Content-Type"), "image/jpeg");

  // A second session checks the human-readable output, where the upload line naming the file comes
  // before the submission line.
  Session human;
  human.file("photo.png");
  human.expect_image("in/photo.png");
  human.studio.expect("POST", "/v2/studio/operation/image_to_model").reply_json(200, ok(SUBMITTED));
  auto h = human({"image", "-i", "photo.png"});
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out.rfind("📤 上传并审核图片: photo.png\n✅ 任务已提交\n", 0), 0u) << h.out;
}

TEST(Generation, MultiviewUploadsFourViewsInSmartMeshModeByDefault) {
  struct Case {
    std::vector<std::string> extra;
    Json changes;
  };
  // With no option, multiview expects SMART. With --model d3.0, only model_version changes, so
  // quad and smart_poly stay off. With --smart-mesh and -m v3.1, the smart fields stay but
  // model_version is swapped.
  const Case cases[] = {
      {{}, SMART},
      {{"--model", "d3.0"}, {{"model_version", "v3.0-20240110"}}},
      {{"--smart-mesh", "-m", "v3.1"}, with(SMART, {{"model_version", "v3.1-20240720"}})},
  };
  for (const auto& c : cases) {
    Session run;
    std::vector<std::string> args = {"multiview"};
    Json images = Json::array();
    // Views are passed, scripted and expected in the same order (front, left, right, back), and
    // the image array keeps that order.
    for (std::string view : {"front", "left", "right", "back"}) {
      args.push_back("--" + view);
      args.push_back(run.file(view + ".png"));
      run.expect_image("mv/" + view + ".png");
      images.push_back(run.image_object("mv/" + view + ".png"));
    }
    run.studio.expect("POST", "/v2/studio/operation/multiview_to_model").reply_json(200, ok(SUBMITTED));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("📤 上传 front 视图: front.png\n📤 上传 left 视图: left.png\n"
                          "📤 上传 right 视图: right.png\n📤 上传 back 视图: back.png\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(run.request_body("/v2/studio/operation/multiview_to_model"),
              prefixed("image", images, with(generation_defaults(), c.changes)));
    // One PUT per view.
    EXPECT_EQ(run.store.received().size(), 4u);
  }
}

TEST(Generation, BatchSendsFiveFieldsForTheUsablePaths) {
  Session run;
  run.file("a.png");
  run.file("b.png");
  run.expect_image("b/a.png");
  run.expect_image("b/b.png");
  Json records = Json::array({SUBMITTED, {{"project_id", "p2"}, {"operator_id", "o2"}}});
  run.studio.expect("POST", "/v2/studio/operation/batch_image_to_model").reply_json(200, ok(records));
  // The list has spaces and an empty entry between the commas. Only a.png and b.png must be
  // uploaded, in that order.
  auto r = run({"batch", "-i", " a.png,,b.png, ", "--count", "4", "--smart-mesh", "--no-pbr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📤 上传并审核图片: a.png\n📤 上传并审核图片: b.png\n✅ 已提交 2 个任务\n"
            "  project p1  operator o1\n  project p2  operator o2\n");
  // Exact equality: --count 4 and --no-pbr leave no field in the batch body, and smart mesh only
  // sets model_version, face_limit and quad.
  EXPECT_EQ(run.request_body("/v2/studio/operation/batch_image_to_model"),
            (Json{{"image", {run.image_object("b/a.png"), run.image_object("b/b.png")}},
                  {"model_version", "Mirel-v2.0-20240915"},
                  {"face_limit", 25000},
                  {"quad", true},
                  {"texture", true},
                  {"visibility", "shareable"}}));
}

TEST(Generation, BatchWaitSavesEachModelIntoACreatedDirectory) {
  Session run;
  run.file("a.png");
  run.file("b.png");
  run.expect_image("b/a.png");
  run.expect_image("b/b.png");
  Json records = Json::array({SUBMITTED, {{"project_id", "p2"}, {"operator_id", "o2"}}});
  run.studio.expect("POST", "/v2/studio/operation/batch_image_to_model").reply_json(200, ok(records));
  // The same success answer at progress 100 is scripted for each project's wait.
  Json done = Json::array({{{"status", "success"}, {"progress", 100}}});
  run.studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(done));
  // p1's model URL is served by the fake studio, so the download also goes through it.
  run.studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"model_url", run.studio.base_url() + "/files/p1.glb"}}));
  run.studio.expect("GET", "/files/p1.glb").reply(200, "model one");
  run.studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(done));
  // p2's detail has no model_url. The run still succeeds, with null model_url and output_file for
  // p2 and no file written.
  run.studio.expect("GET", "/v2/studio/project/detail/v3/p2").reply_json(200, ok(Json::object()));
  // out/models does not exist yet, so the program must create it.
  auto r = run({"batch", "-i", "a.png,b.png", "--wait", "-o", "out/models", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // canonical resolves the temporary directory, so the path compares equal to the output_file the
  // program reports.
  fs::path saved = fs::canonical(run.work.path()) / "out" / "models" / "p1.glb";
  EXPECT_EQ(testsupport::read_text(saved), "model one");
  EXPECT_EQ(testsupport::entries(run.work / "out" / "models"), std::vector<std::string>{"p1.glb"});
  Json payload = parse_json(r.out);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0]["project_id"], "p1");
  EXPECT_EQ(payload[0]["output_file"], saved.string());
  // An entry without a model keeps the task answer, the project id and two nulls.
  EXPECT_EQ(payload[1], (Json{{"task", done[0]}, {"project_id", "p2"}, {"model_url", nullptr}, {"output_file", nullptr}}));
}

TEST(Generation, BatchRefusesAProjectIdThatNamesAnotherPlace) {
  Session run;
  run.file("a.png");
  run.expect_image("b/a.png");
  // Used as a file name, this id would place escaped.glb one level above out.
  run.studio.expect("POST", "/v2/studio/operation/batch_image_to_model")
      .reply_json(200, ok(Json::array({{{"project_id", "../escaped"}, {"operator_id", "o1"}}})));
  // Refused before the first wait: nothing is polled or downloaded.
  auto r = run({"batch", "-i", "a.png", "--wait", "-o", "out"});
  // Exit status 1, with the reason on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("❌ 运行错误: 不能用作文件名的 id"), std::string::npos) << r.err;
  // No file appears in the working directory either.
  EXPECT_FALSE(fs::exists(run.work / "escaped.glb"));
}

TEST(Generation, BadInputFailsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Local checks catch each case: a blank list, an absent file, an image extension outside
  // png/jpg/webp, a model extension outside glb/obj/fbx/stl, and a name with no extension, which
  // is reported as a lone dot.
  const Case cases[] = {
      {{"batch", "-i", " , ,"}, "❌ --images 至少需要一张图片\n"},
      {{"image", "-i", "missing.png"}, "❌ 图片文件不存在: missing.png\n"},
      {{"image", "-i", "anim.gif"}, "❌ 不支持的图片格式: .gif (支持 png/jpg/webp)\n"},
      {{"import", "-i", "scene.gltf"}, "❌ 不支持的模型格式: .gltf (支持 glb/obj/fbx/stl)\n"},
      {{"import", "-i", "mesh"}, "❌ 不支持的模型格式: . (支持 glb/obj/fbx/stl)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    Session run;
    // Every session creates the same files, so only the extension decides the gif, gltf and
    // bare-name cases.
    run.file("anim.gif");
    run.file("scene.gltf");
    run.file("mesh");
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Neither fake server received anything.
    EXPECT_TRUE(run.studio.requests().empty());
    EXPECT_TRUE(run.store.received().empty());
  }
}

TEST(Import, BodyWithMatrixNameFallbackAndTheFirstRecordOfAnArray) {
  Session run;
  run.file("chair.OBJ", "v 0 0 0");
  // Import scripts the token exchange alone, with no audit.
  run.studio.expect("POST", TOKEN_PATH).reply_json(200, ok(run.store.credentials("kavro-test", "u/chair.obj")));
  run.studio.expect("POST", "/v2/studio/operation/import_user_model")
      .reply_json(200, ok(Json::array({SUBMITTED, {{"project_id", "p9"}}})));
  // An empty --name falls back to the file name, and -o without a wait writes nothing. The matrix
  // mixes spaces, a decimal and an exponent.
  auto r = run({"import", "-i", "chair.OBJ", "--name", "", "--no-original-uv", "-o", "ignored.glb", "--matrix",
                "1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2.5, -1e-3, 3, 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two records come back, and only the first one's ids are printed.
  EXPECT_EQ(r.out,
            "📤 上传模型: chair.OBJ\n✅ 任务已提交\nproject_id  : p1\noperator_id : o1\n"
            "查询进度    : kavrocli task status o1\n等待并下载  : kavrocli task wait o1 -p p1 -o out.glb\n");
  // The raw text is compared, not parsed, which fixes sorted keys, the ', ' and ': ' separators,
  // and matrix numbers written as floats, e.g. 1 as 1.0 and -1e-3 as -0.001.
  std::string body;
  for (const auto& req : run.studio.requests())
    if (req.path == "/v2/studio/operation/import_user_model") body = req.body;
  EXPECT_EQ(body,
            R"({"format": "obj", "model": {"bucket": "kavro-test", "key": "u/chair.obj"}, "name": "chair.OBJ", )"
            R"("transform_matrix": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 2.5, -0.001, 3.0, 1.0], )"
            R"("use_original_uv": false})");
  EXPECT_TRUE(run.store.received().at(0).signed_ok);
  EXPECT_FALSE(fs::exists(run.work / "ignored.glb"));
}

TEST(Import, WaitDownloadsThroughTheGenerationFlow) {
  Session run;
  run.file("m.stl", "solid");
  run.studio.expect("POST", TOKEN_PATH).reply_json(200, ok(run.store.credentials("kavro-test", "u/m.stl")));
  run.studio.expect("POST", "/v2/studio/operation/import_user_model").reply_json(200, ok(SUBMITTED));
  run.studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({{{"status", "success"}}})));
  run.studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"model_url", run.studio.base_url() + "/files/m.glb"}}));
  run.studio.expect("GET", "/files/m.glb").reply(200, "imported");
  // -w waits through progress, then detail, then the download, which is saved as p1.glb in the
  // working directory.
  auto r = run({"import", "-i", "m.stl", "--name", "Mine", "-w"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("🎉 导入完成\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::read_text(run.work / "p1.glb"), "imported");
  // Without --matrix the identity matrix is sent.
  EXPECT_EQ(run.request_body("/v2/studio/operation/import_user_model")["transform_matrix"],
            Json::parse("[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]"));
  EXPECT_EQ(run.request_body("/v2/studio/operation/import_user_model")["name"], "Mine");
}

TEST(Import, ABadMatrixStopsAfterTheUploadBeforeTheImport) {
  // Fifteen numbers. Each case either stops there or adds a sixteenth entry that is not a finite
  // number.
  const std::string fifteen = "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0";
  const std::pair<std::string, std::string> cases[] = {
      {fifteen, "--matrix 需要恰好 16 个数字（4x4，逗号分隔）"},
      {fifteen + ",x", "--matrix 中的 \"x\" 不是数字"},
      {fifteen + ",", "--matrix 中的 \"\" 不是数字"},
      {fifteen + ",inf", "--matrix 中的 \"inf\" 不是有限的数字"},
      {"nan," + fifteen, "--matrix 中的 \"nan\" 不是有限的数字"},
      {fifteen + ",1e999", "--matrix 中的 \"1e999\" 不是有限的数字"},
  };
  // A trailing comma yields an empty entry, reported as "", while inf, nan and 1e999 are reported
  // as not finite.
  for (const auto& [matrix, message] : cases) {
    SCOPED_TRACE(matrix);
    Session run;
    run.file("m.glb", "glb");
    // Only the token is scripted: the model is uploaded before the matrix is checked, and no
    // import request may follow.
    run.studio.expect("POST", TOKEN_PATH).reply_json(200, ok(run.store.credentials("kavro-test", "u/m.glb")));
    auto r = run({"import", "-i", "m.glb", "--matrix", matrix});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ " + message + "\n");
    // The upload still happened: one PUT.
    EXPECT_EQ(run.store.received().size(), 1u);
  }
}

TEST(Generation, AFallbackUploadsAgainUnderTheNextAccount) {
  Session run;
  // Two stored accounts with a active, and b carrying the larger added_at.
  Json accounts = {{"active", "a"},
                   {"accounts",
                    {{"a", {{"token", testsupport::jwt_expiring_in(3600)}, {"added_at", 1}}},
                     {"b", {{"token", testsupport::jwt_expiring_in(3600)}, {"added_at", 2}}}}}};
  testsupport::write_text(run.box.kavro("accounts.json"), accounts.dump());
  run.file("p.png");
  run.expect_image("k/first.png");
  // This answer is expected to make the program switch from account a to the next account.
  run.studio.expect("POST", "/v2/studio/operation/image_to_model")
      .reply(200, R"({"code": 2001, "message": "Insufficient credits"})");
  // The retry uploads the image again, so a second token and audit are scripted with a new key.
  run.expect_image("k/second.png");
  run.studio.expect("POST", "/v2/studio/operation/image_to_model").reply_json(200, ok(SUBMITTED));
  // Run without operator() so KAVRO_TOKEN is unset and the tokens come from the accounts file.
  auto r = run.box.run({"image", "-i", "p.png"}, {.env = {{"KAVRO_API_BASE", run.studio.base_url()},
                                                          {"SSL_CERT_FILE", run.store.ca_file()},
                                                          {"CURL_CA_BUNDLE", run.store.ca_file()}},
                                                  .cwd = run.work.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "⚠️ 账号 a 额度不足，切换到下一个账号重试…\n");
  auto stored = run.store.received();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].key, "k/first.png");
  EXPECT_EQ(stored[1].key, "k/second.png");
  // request_body finds the first image_to_model request, which used the first key. The last
  // request carries the second key.
  EXPECT_EQ(run.request_body("/v2/studio/operation/image_to_model")["image"]["key"], "k/first.png");
  EXPECT_EQ(run.studio.requests().back().json()["image"]["key"], "k/second.png");
}

}  // namespace
