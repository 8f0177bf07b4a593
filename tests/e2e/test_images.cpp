// img, imgmv and imgs against the fake studio.
#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fake_object_store.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

using e2e::parse_json;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;
using testsupport::ok;
namespace fs = std::filesystem;

namespace {

const std::string GEN = "/v2/studio/image/gen_image_v2";
const std::string ASSET = "/v2/studio/image/get_image_asset";

// Each Session is a fresh sandbox, fake studio and working directory. operator() runs the program
// with the studio as API base and a token valid for an hour. Because emplace keeps existing keys,
// a case's own env entries take precedence. The run starts in the working directory, so relative
// paths such as -o out/refs resolve inside it.
struct Session {
  e2e::Sandbox box;
  FakeStudio studio;
  testsupport::TempDir work;

  testsupport::RunResult operator()(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("KAVRO_API_BASE", studio.base_url());
    env.emplace("KAVRO_TOKEN", testsupport::jwt_expiring_in(3600));
    return box.run(args, {.env = env, .cwd = work.path()});
  }

  // Gives the parsed JSON bodies of the requests made to path, in the order they were received.
  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : studio.requests())
      if (r.path == path) out.push_back(r.json());
    return out;
  }
};

// Builds an asset answer whose output holds one picture entry per url. bucket and key are the same
// for every entry.
Json asset_with_images(const std::string& status, const std::vector<std::string>& urls) {
  Json data = Json::array();
  for (const auto& u : urls) data.push_back({{"bucket", "b"}, {"key", "k"}, {"url", u}});
  return {{"status", status}, {"type", "generate_image"}, {"output", {{"data", data}}}};
}

TEST(Img, GenerationBodyAndModelAliases) {
  struct Case {
    std::vector<std::string> extra;
    Json changes;
  };
  // Three cases: the defaults; every option, with the alias given in upper case and padded; and an
  // unknown model name. " NANO-BANANA-PRO " is expected to become "gemini_3_pro_image_preview",
  // and "  My-Model " to be sent trimmed as "My-Model" with its case kept.
  const Case cases[] = {
      {{}, Json::object()},
      {{"-m", " NANO-BANANA-PRO ", "--amount", "3", "--scale", "16:9", "--resolution", "4K", "--t-pose"},
       {{"t_pose", true}, {"amount", 3}, {"model_version", "gemini_3_pro_image_preview"}, {"resolution", "4K"},
        {"scale", "16:9"}}},
      {{"-m", "  My-Model "}, {{"model_version", "My-Model"}}},
  };
  for (const auto& c : cases) {
    Session run;
    run.studio.expect("POST", GEN).reply_json(200, ok({{"task_id", "t1"}, {"asset_id", "a1"}, {"remaining_free_count", 2}}));
    std::vector<std::string> args = {"img", "-p", "a red fox"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Json expected = {{"if_upload", true}, {"sketch_to_render", false}, {"t_pose", false}, {"amount", 1},
                     {"model_version", "gemini_3.1_flash_image_preview"}, {"prompt", "a red fox"},
                     {"resolution", "1K"}, {"scale", "1:1"}};
    // Each case's changes overwrite the matching defaults, so expected is the exact request body.
    // The default case sends the bare defaults.
    for (const auto& [k, v] : c.changes.items()) expected[k] = v;
    EXPECT_EQ(run.bodies(GEN).at(0), expected);
    std::string version = expected["model_version"];
    // The summary line is built from the same expected values. In the second case it reads "(x3,
    // 16:9, 4K, gemini_3_pro_image_preview)", because dump() renders the amount 3 as "3".
    EXPECT_EQ(r.out, "🎨 生成图片: \"a red fox\" (x" + expected["amount"].dump() + ", " +
                         expected["scale"].get<std::string>() + ", " + expected["resolution"].get<std::string>() +
                         ", " + version + ")\n✅ 已提交 asset_id=a1（免费剩余 2）\n"
                         "取图: kavrocli img --asset a1 --wait -o ./refs\n");
  }
}

TEST(Img, WaitSavesImagesIntoACreatedDirectory) {
  Session run;
  run.studio.expect("POST", GEN).reply_json(200, ok({{"task_id", "a7"}}));
  std::vector<std::string> urls;
  // The image links point back at the fake studio, so each download arrives as a scripted GET.
  for (int i = 0; i < 3; ++i) urls.push_back(run.studio.base_url() + "/img/" + std::to_string(i) + ".webp");
  run.studio.expect("POST", ASSET).reply_json(200, ok(asset_with_images("success", urls)));
  for (int i = 0; i < 3; ++i) run.studio.expect("GET", "/img/" + std::to_string(i) + ".webp").reply(200, "pic" + std::to_string(i));
  auto r = run({"img", "-p", "fox", "--wait", "-o", "out/refs"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The printed paths are compared with the canonical form of the working directory, joined with
  // out/refs.
  fs::path dir = fs::canonical(run.work.path()) / "out" / "refs";
  // The files are named image_N.png in answer order, although the links end in .webp.
  EXPECT_EQ(testsupport::entries(dir), (std::vector<std::string>{"image_0.png", "image_1.png", "image_2.png"}));
  EXPECT_EQ(testsupport::read_text(dir / "image_2.png"), "pic2");
  EXPECT_EQ(r.out, "🎨 生成图片: \"fox\" (x1, 1:1, 1K, gemini_3.1_flash_image_preview)\n"
                   "🎉 生成完成（status=success），共 3 张\n   " + (dir / "image_0.png").string() + "\n   " +
                       (dir / "image_1.png").string() + "\n   " + (dir / "image_2.png").string() + "\n");
  // The submission answered only task_id "a7", and that value is then polled as the asset_id.
  EXPECT_EQ(run.bodies(ASSET).at(0), (Json{{"asset_id", "a7"}}));
}

TEST(Img, AssetWithoutWaitAndLinksCutTo90Characters) {
  Session run;
  std::string long_url = run.studio.base_url() + "/" + std::string(120, 'x');
  Json asset = asset_with_images("running", {long_url});
  // Scripted twice, once for each of the two runs below.
  run.studio.expect("POST", ASSET).reply_json(200, ok(asset)).times(2);
  auto r = run({"img", "--asset", "A1", "-p", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The link is cut to its first 90 characters in the human lines.
  EXPECT_EQ(r.out, "🎉 生成完成（status=running），共 1 张\n   " + long_url.substr(0, 90) + "\n");
  auto j = run({"img", "--asset", "A1", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  // The JSON output keeps the full picture entries, and saved is empty because nothing was
  // downloaded without --wait.
  EXPECT_EQ(parse_json(j.out),
            (Json{{"asset_id", "A1"}, {"status", "running"}, {"images", asset["output"]["data"]}, {"saved", Json::array()}}));
  EXPECT_EQ(run.bodies(ASSET).size(), 2u);
}

TEST(Img, FailuresOfTheAssetAndOfTheSubmission) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Json>> answers;
    std::string err;
  };
  // Cases in order: no prompt and no asset; a zero timeout, which gives up before any poll with
  // the resume hint; a "banned" status, which is a failure; and an empty asset_id, which counts as
  // missing and is shown with the raw answer.
  const Case cases[] = {
      {{"img"}, {}, "❌ 需要 -p/--prompt 发起生成，或用 --asset 取已有结果\n"},
      {{"img", "-p", "x", "--timeout", "0", "--wait"},
       {{GEN, {{"asset_id", "a1"}}}},
       "❌ 图片生成在 0s 内未完成（asset_id=a1）\n⏸ 图片仍在工作室生成: asset_id a1\n   继续等待: zivodozu img --asset a1 --wait\n"},
      {{"img", "--asset", "a2", "--wait"}, {{ASSET, {{"status", "banned"}}}}, "❌ [Kavro Error None] 图片生成失败: status=banned\n"},
      {{"img", "-p", "x"}, {{GEN, {{"remaining_free_count", 0}, {"asset_id", ""}}}},
       "❌ [Kavro Error None] gen_image_v2 未返回 asset_id: {\"remaining_free_count\": 0, \"asset_id\": \"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Session run;
    // Each answer is wrapped by ok() and scripted as a POST to its path.
    for (const auto& [path, data] : c.answers) run.studio.expect("POST", path).reply_json(200, ok(data));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Img, AnExpiredAssetIsPolledUntilTheDeadline) {
  Session run;
  // "expired" is not a failure status here, so the run keeps polling until the one-second deadline
  // and then prints the same timeout message as the zero-timeout case.
  run.studio.expect("POST", ASSET).reply_json(200, ok({{"status", "expired"}}));
  auto r = run({"img", "--asset", "a3", "--wait", "--timeout", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ 图片生成在 1s 内未完成（asset_id=a3）\n⏸ 图片仍在工作室生成: asset_id a3\n   继续等待: zivodozu img --asset a3 --wait\n");
}

TEST(Img, TemplateListing) {
  Session run;
  Json templates = Json::array({
      {{"title", "T姿势"}, {"category", "角色"}, {"secondary_tag", {"人形", "绑骨"}}, {"description", "第一行\n第二行"}},
      {{"title", "A title that is longer than the field"}, {"secondary_tag", Json::array()}},
      {{"title", nullptr}, {"category", "c"}},
  });
  run.studio.expect("GET", "/v2/studio/image/available_templates").reply_json(200, ok({{"templates", templates}}));
  auto r = run({"img", "--templates", "-p", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Titles are padded to 22 code points: "T姿势" is 3 code points plus 19 spaces, and the null title
  // becomes 22 spaces. A longer title is not cut. Only the first line of a description is shown,
  // indented by six spaces. Missing or empty tags still leave the trailing space after the
  // brackets.
  EXPECT_EQ(r.out,
            "  T姿势" + std::string(19, ' ') + " [角色] 人形, 绑骨\n      第一行\n"
            "  A title that is longer than the field [] \n"
            "  " + std::string(22, ' ') + " [c] \n");
}

TEST(Imgs, LinesPerAsset) {
  Session run;
  std::string long_prompt(70, 'p');
  Json pictures = Json::array();
  // Three pictures, the first with a 120-character link.
  for (std::string url : {std::string(120, 'u'), std::string("u2"), std::string("u3")})
    pictures.push_back(Json{{"url", url}});
  Json first = {{"asset_id", "a1"}, {"status", "success"}, {"input", {{"prompt_text", long_prompt}}}};
  first["output"]["data"] = pictures;
  Json second = {{"asset_id", "a2"}};
  // An empty prompt_text makes the listing fall back to prompt, as the "from prompt" line expects.
  second["input"] = {{"prompt_text", ""}, {"prompt", "from prompt"}};
  second["input"]["prompt_image"] = Json::array({Json{{"url", nullptr}}});
  second["output"]["data"] = Json::array();
  Json assets = Json::array({first, second});
  run.studio.expect("POST", "/v2/studio/image/image_assets").reply_json(200, ok({{"assets", assets}}));
  auto r = run({"imgs", "--page", "2", "--size", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run.bodies("/v2/studio/image/image_assets").at(0), (Json{{"page_num", 2}, {"page_size", 3}}));
  // Prompts are cut to 56 characters and links to 100. Only two of the first asset's three links
  // are shown. The second asset, with no status, shows "[]", and it has no pictures and a null
  // prompt image link, yet one indented empty line still follows it.
  EXPECT_EQ(r.out, "  a1  [success]  " + long_prompt.substr(0, 56) + "\n      " + std::string(100, 'u') +
                       "\n      u2\n  a2  []  from prompt\n      \n");
}

TEST(Imgmv, UploadsThenGeneratesAndAMissingFileStopsAfterTheLine) {
  Session run;
  testsupport::FakeObjectStore store;
  testsupport::write_text(run.work / "hero.png", "png");
  // The temporary token answer carries the fake object store's credentials, so the upload goes to
  // that store under bucket "kavro-test" and key "v/hero.png".
  run.studio.expect("POST", "/v2/studio/storage/temporary_token").reply_json(200, ok(store.credentials("kavro-test", "v/hero.png")));
  run.studio.expect("POST", "/v2/studio/audit/image").reply_json(200, ok({{"result", "pass"}}));
  run.studio.expect("POST", "/v2/studio/image/gen_multiview").reply_json(200, ok({{"task_id", "mv1"}}));
  // Both CA variables point at the fake store's certificate, so the program accepts its TLS
  // connection.
  auto r = run({"imgmv", "-i", "hero.png", "-m", "gpt-image-2"}, {{"SSL_CERT_FILE", store.ca_file()}, {"CURL_CA_BUNDLE", store.ca_file()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📤 上传图片: hero.png\n✅ 已提交 asset_id=mv1\n取图: kavrocli img --asset mv1 --wait -o ./views\n");
  // The bucket and key come from the credentials and the audit result from the audit answer.
  // "gpt-image-2" is sent as "gpt_image_2", and four views are asked for by default.
  EXPECT_EQ(run.bodies("/v2/studio/image/gen_multiview").at(0),
            (Json{{"image", {{"bucket", "kavro-test"}, {"key", "v/hero.png"}, {"image_audit_result", "pass"},
                             {"image_source", "upload"}}},
                  {"model_version", "gpt_image_2"},
                  {"amount", 4},
                  {"resolution", "1K"},
                  {"scale", "1:1"}}));
  EXPECT_TRUE(store.received().at(0).signed_ok);

  Session missing;
  // The upload line is printed before the file is looked up, and the missing file then stops the
  // run before any request is sent.
  auto m = missing({"imgmv", "-i", "nope.png"});
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.out, "📤 上传图片: nope.png\n");
  EXPECT_EQ(m.err, "❌ 图片文件不存在: nope.png\n");
  EXPECT_TRUE(missing.studio.requests().empty());
}

}  // namespace
