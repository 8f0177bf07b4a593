// The post-processing operators against the fake studio: what each command
// reads, in which order, and the bodies it sends.
#include "operators.hpp"

#include <gtest/gtest.h>

using namespace e2e;
using testsupport::FakeStudio;

namespace {

const std::string OP = "/v2/studio/operation/";
const std::string PARTS = R"(["kavro_part_0", "kavro_part_1"])";

struct Case {
  const char* label;
  std::vector<std::string> argv;
  std::vector<Exchange> exchanges;
};

}  // namespace

TEST(Operators, RequestsAndBodies) {
  const Case cases[] = {
      {"remesh reads the parts, then the version",
       {"remesh", "-p", "P"},
       {detail(), model_file(), detail(),
        submitted(OP + "remesh", R"({"project_id": "P", "face_limit": 10000, "quad": true, "smart_poly": false, )"
                                 R"("bake": true, "model_version": "v3.1-20240720", "part_name_list": )" + PARTS + "}")}},
      {"remesh with parts, alias and flags reads nothing",
       {"remesh", "-p", "P", "--part", "a", "--part", "b,c", "--tri", "--no-bake", "-m", "s2.0", "--face-limit", "500"},
       {submitted(OP + "remesh", R"({"project_id": "P", "face_limit": 500, "quad": false, "smart_poly": false, )"
                                 R"("bake": false, "model_version": "Mirel-v2.0-20240915", "part_name_list": ["a", "b,c"]})")}},
      {"remesh on a project without a version",
       {"remesh", "-p", "P", "--part", "a"},
       {detail(false),
        submitted(OP + "remesh", R"({"project_id": "P", "face_limit": 10000, "quad": true, "smart_poly": false, )"
                                 R"("bake": true, "model_version": "default", "part_name_list": ["a"]})")}},
      {"edit clamps the box given with =",
       {"edit", "-p", "P", "--bbox=-2,0,0,0.5,3,1"},
       {detail(), submitted(OP + "local_edit", R"({"project_id": "P", "source_operator_id": "op1", )"
                                               R"("bbox": [[-1.0, 0.0, 0.0], [0.5, 1.0, 1.0]], "face_limit": 8000})")}},
      {"edit keeps reversed corners, drops blanks, no operator",
       {"edit", "-p", "P", "--bbox", " 1, 1 ,1,-1,-1,-1e0", "--face-limit", "90"},
       {detail(true, false), submitted(OP + "local_edit", R"({"project_id": "P", "source_operator_id": null, )"
                                                          R"("bbox": [[1.0, 1.0, 1.0], [-1.0, -1.0, -1.0]], "face_limit": 90})")}},
      {"edit defaults to the whole model",
       {"edit", "-wp", "P"},
       {detail(), submitted(OP + "local_edit", R"({"project_id": "P", "source_operator_id": "op1", )"
                                               R"("bbox": [[-1.0, -1.0, -1.0], [1.0, 1.0, 1.0]], "face_limit": 8000})"),
        progress("success"), {"GET", DETAIL, envelope({{"model_url", "@/files/x.glb"}})}}},
      {"segment sends -m as typed",
       {"segment", "-p", "P", "-m", "s2.0", "--granularity", "fine"},
       {submitted(OP + "ai_segmentation",
                  R"({"project_id": "P", "model_version": "s2.0", "segmentation_granularity": "fine"})")}},
      {"segment defaults to the segmentation model",
       {"segment", "-p", "P"},
       {submitted(OP + "ai_segmentation",
                  R"({"project_id": "P", "model_version": "v2.0-20240618", "segmentation_granularity": "balanced"})")}},
      {"fill splits the list",
       {"fill", "-p", "P", "--parts", "a,,b, "},
       {detail(), submitted(OP + "mesh_fill",
                            R"({"project_id": "P", "part_names": ["a", "b"], "model_version": "v3.1-20240720"})")}},
      {"fill all reads the model file; --ai",
       {"fill", "-p", "P", "--parts", " ALL ", "--ai", "-m", "d3.0"},
       {detail(), model_file(),
        submitted(OP + "ai_completion", R"({"project_id": "P", "part_names": )" + PARTS +
                                            R"(, "model_version": "v3.0-20240110"})")}},
      {"fill without a version leaves it out",
       {"fill", "-p", "P", "--parts", "*"},
       {detail(false), model_file(), detail(false),
        submitted(OP + "mesh_fill", R"({"project_id": "P", "part_names": )" + PARTS + "}")}},
      {"texture defaults",
       {"texture", "-p", "P"},
       {detail(), model_file(), detail(),
        submitted(OP + "texture_model", R"({"project_id": "P", "texture_quality": "detailed", )"
                                         R"("texture_alignment": "original_image", "texture_resolution": "2K", )"
                                         R"("delight": true, "part_name_list": )" + PARTS +
                                             R"(, "model_version": "v3.1-20240720"})")}},
      {"texture options; an empty prompt is not sent",
       {"texture", "-p", "P", "--prompt", "", "--keep-light", "--resolution", "8K", "--quality", "standard", "-m", "X"},
       {detail(), model_file(),
        submitted(OP + "texture_model", R"({"project_id": "P", "texture_quality": "standard", )"
                                         R"("texture_alignment": "original_image", "texture_resolution": "8K", )"
                                         R"("delight": false, "part_name_list": )" + PARTS + R"(, "model_version": "X"})")}},
      {"texture with a prompt",
       {"texture", "-p", "P", "--prompt", "wood", "-m", "X"},
       {detail(), model_file(),
        submitted(OP + "texture_model", R"({"project_id": "P", "texture_quality": "detailed", )"
                                         R"("texture_alignment": "original_image", "texture_resolution": "2K", )"
                                         R"("delight": true, "part_name_list": )" + PARTS +
                                             R"(, "model_version": "X", "prompt": "wood"})")}},
      {"upscale with an alias reads nothing",
       {"upscale", "-p", "P", "-m", "d3.1"},
       {submitted(OP + "texture_upscaler",
                  R"({"project_id": "P", "model_version": "v3.1-20240720", "texture_quality": "detailed"})")}},
      {"pbr reads the version, then the parts",
       {"pbr", "-p", "P"},
       {detail(), detail(), model_file(),
        submitted(OP + "pbr_generate",
                  R"({"project_id": "P", "model_version": "v3.1-20240720", "part_name_list": )" + PARTS + "}")}},
      {"stylize without a version",
       {"stylize", "-p", "P"},
       {detail(false), submitted(OP + "stylize", R"({"project_id": "P", "style": "clay"})")}},
      {"stylize with a style and an alias",
       {"stylize", "-p", "P", "--style", "anime", "-m", "s1"},
       {submitted(OP + "stylize", R"({"project_id": "P", "style": "anime", "model_version": "Mirel-v1.0-20240402"})")}},
      {"uv generates, then applies at once",
       {"uv", "-p", "P"},
       {detail(), detail(),
        {"POST", OP + "uv_edit/generate", envelope({{"candidate_operator_id", "C"}}),
         R"({"project_id": "P", "current_operator_id": "op1", "action": "generate", "model_version": "v3.1-20240720"})"},
        submitted(OP + "uv_edit/apply", R"({"project_id": "P", "current_operator_id": "op1", "candidate_operator_id": "C"})")}},
      {"uv takes operator_id as the candidate",
       {"uv", "-p", "P", "-m", "Y", "--action", "regen"},
       {detail(false),
        {"POST", OP + "uv_edit/generate", envelope({{"candidate_operator_id", ""}, {"operator_id", "C2"}}),
         R"({"project_id": "P", "current_operator_id": "op1", "action": "regen", "model_version": "Y"})"},
        submitted(OP + "uv_edit/apply", R"({"project_id": "P", "current_operator_id": "op1", "candidate_operator_id": "C2"})")}},
      {"rig resolves the preset and submits after a negative check",
       {"rig", "-p", "P", "--spec", " Unity-Humanoid "},
       {detail(),
        {"POST", OP + "pre_rig_check", envelope({{"riggable", false}, {"rig_type", "biped"}}),
         R"({"project_id": "P", "model_version": "v3.1-20240720"})"},
        submitted(OP + "rigging_model",
                  R"({"project_id": "P", "rig_type": "biped", "spec": "unity", "model_version": "v3.1-20240720"})")}},
      {"rig without a version; an unlisted preset keeps its case",
       {"rig", "-p", "P", "--type", "others", "--spec", " Custom "},
       {detail(false), {"POST", OP + "pre_rig_check", envelope(nullptr), R"({"project_id": "P"})"},
        submitted(OP + "rigging_model", R"({"project_id": "P", "rig_type": "others", "spec": "Custom"})")}},
      {"rig with an empty preset",
       {"rig", "-p", "P", "--spec", "", "-m", "UE5"},
       {{"POST", OP + "pre_rig_check", envelope(nullptr), R"({"project_id": "P", "model_version": "UE5"})"},
        submitted(OP + "rigging_model",
                  R"({"project_id": "P", "rig_type": "biped", "spec": "mixamo", "model_version": "UE5"})")}},
      {"animate: --animation values first",
       {"animate", "-p", "P", "--preset", "b", "--animation", "A", "--preset", "preset:biped:walk"},
       {submitted(OP + "retarget_model", R"({"project_id": "P", "rig_type": "biped", "model_version": "default", )"
                                         R"("animations": ["A", "preset:biped:b", "preset:biped:walk"]})")}},
      {"animate sends -m as typed, presets under --type",
       {"animate", "-p", "P", "--type", "others", "--preset", "idle", "-m", "s2.0"},
       {submitted(OP + "retarget_model", R"({"project_id": "P", "rig_type": "others", "model_version": "s2.0", )"
                                         R"("animations": ["preset:others:idle"]})")}},
      {"animate with a motion asset drops the presets",
       {"animate", "-p", "P", "--motion-asset", "M", "--preset", "idle"},
       {submitted(OP + "retarget_model",
                  R"({"project_id": "P", "rig_type": "biped", "model_version": "default", "motion_asset_id": "M"})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    FakeStudio studio;
    script(studio, c.exchanges);
    auto r = box.run(c.argv, studio_env(studio, box.home.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    check_requests(studio, c.exchanges);
  }
}

TEST(Operators, BadInputFailsBeforeSubmitting) {
  struct Failure {
    std::vector<std::string> argv;
    std::vector<Exchange> exchanges;  // all that is sent before the failure
    int status;
    std::string error;  // the standard error line ("" for usage errors)
  };
  const Failure failures[] = {
      {{"edit", "-p", "P", "--bbox", "1,2,3"}, {detail()}, 1, "❌ --bbox 需要 6 个数字：x1,y1,z1,x2,y2,z2\n"},
      {{"edit", "-p", "P", "--bbox", "1,2,3,4,5,6,"}, {detail()}, 1, "❌ --bbox 中的 '' 不是数字\n"},
      {{"edit", "-p", "P", "--bbox", "0,0,0,1,1,nan"}, {detail()}, 1, "❌ --bbox 中的 'nan' 不是数字\n"},
      // Without "=", a box that starts with a minus reads as an option.
      {{"edit", "-p", "P", "--bbox", "-2,0,0,0.5,3,1"}, {}, 2, ""},
      {{"fill", "-p", "P", "--parts", " , "}, {}, 1, "❌ --parts 不能为空\n"},
      {{"fill", "-p", "P", "--parts", "all"},
       {{"GET", DETAIL, envelope({{"operator", {{"operator_id", "op1"}}}})}},
       1,
       "❌ [Kavro Error None] 无法从模型读取部件名，请用 --parts 显式指定\n"},
      {{"remesh", "-p", "P"}, {{"GET", DETAIL, envelope(nullptr)}, {"GET", DETAIL, envelope(nullptr)}}, 1,
       "❌ [Kavro Error None] 无法从项目 P 读取 operator_id\n"},
      {{"upscale", "-p", "P"}, {detail(false)}, 1, "❌ 无法读取项目 P 的 model_version，请用 -m 显式指定\n"},
      {{"pbr", "-p", "P"}, {detail(false)}, 1, "❌ 无法读取项目 P 的 model_version，请用 -m 显式指定\n"},
      {{"uv", "-p", "P"}, {detail(true, false)}, 1, "❌ 无法读取项目 P 的 operator_id\n"},
      {{"uv", "-p", "P", "-m", "X"},
       {detail(), {"POST", OP + "uv_edit/generate", envelope({{"status", "queued"}, {"n", 1}})}},
       1,
       R"(❌ generate 未返回候选 operator: {"status": "queued", "n": 1})" "\n"},
      {{"texture", "-p", "P", "--resolution", "1K"}, {}, 2, ""},
      {{"rig", "-p", "P", "--type", "robot"}, {}, 2, ""},
      {{"animate", "--preset", "idle"}, {}, 1, "❌ 需要 -p/--project 指定项目（用 --list 只查看动作清单）\n"},
      {{"animate", "-p", "P", "-m", "x"},
       {},
       1,
       "❌ 至少需要一个动作：用 --preset afraid、--animation preset:biped:afraid，或 --motion-asset <id>"
       "（示例: idle, walk, run, slash, cast_a_spell, jump；用 --list 看全部）\n"},
      {{"remesh", "-wx", "-p", "P"}, {}, 2, ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(::testing::PrintToString(f.argv));
    Sandbox box;
    FakeStudio studio;
    script(studio, f.exchanges);
    auto r = box.run(f.argv, studio_env(studio, box.home.path()));
    EXPECT_EQ(r.status, f.status);
    if (f.status == 2) {
      EXPECT_NE(r.err.find("usage: zivodozu"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, f.error);
    }
    EXPECT_EQ(r.out.find("✅"), std::string::npos) << r.out;
    check_requests(studio, f.exchanges);
  }
}

TEST(Operators, WaitedOperatorSavesTheModelIntoCreatedDirectories) {
  Sandbox box;
  FakeStudio studio;
  std::vector<Exchange> exchanges = {
      submitted(OP + "ai_segmentation"), progress("success"),
      {"GET", DETAIL, envelope({{"model_url", "@/files/seg.glb"}})}, {"GET", "/files/seg.glb", "SEGMENTED"}};
  script(studio, exchanges);
  auto r = box.run({"segment", "-p", "P", "-wo", "out/deep/seg.glb"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::read_text(box.home.path() / "out/deep/seg.glb"), "SEGMENTED");
  EXPECT_EQ(r.out, "⏳ 进度 100% (预估剩余 0s)\r\n🎉 智能分割完成\n模型地址: " + studio.base_url() + "/files/seg.glb\n");
  check_requests(studio, exchanges);
}

TEST(Operators, UvAppliesAfterAFailedCandidate) {
  Sandbox box;
  FakeStudio studio;
  Json failed = {{"status", "failed"}, {"progress", 10}};
  std::vector<Exchange> exchanges = {
      detail(),
      detail(),
      {"POST", OP + "uv_edit/generate", envelope({{"candidate_operator_id", "C"}})},
      {"POST", PROGRESS, envelope(Json::array({failed})), R"({"ids": ["C"]})"},
      {"POST", OP + "uv_edit/apply", envelope({{"project_id", "P"}, {"operator_id", "A"}}),
       R"({"project_id": "P", "current_operator_id": "op1", "candidate_operator_id": "C"})"},
      progress("success", "A"),
      {"GET", DETAIL, envelope({{"model_url", "@/files/uv.glb"}})},
      {"GET", "/files/uv.glb", "UV"}};
  script(studio, exchanges);
  auto r = box.run({"uv", "-p", "P", "-w", "-o", "uv.glb"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🚀 生成 UV 候选 (current_operator_id=op1)...\n"
                   "⏳ 进度 10% (预估剩余 -1s)\r"
                   "（候选未在 180s 内就绪，继续尝试保存: [Kavro Error None] 任务 C 失败: "
                   R"({"status": "failed", "progress": 10})" "）\n"
                   "💾 应用（保存）UV 候选...\n"
                   "⏳ 进度 100% (预估剩余 0s)\r\n"
                   "🎉 智能 UV完成\n"
                   "模型地址: " + studio.base_url() + "/files/uv.glb\n");
  EXPECT_EQ(testsupport::read_text(box.home.path() / "uv.glb"), "UV");
  check_requests(studio, exchanges);
}

TEST(Operators, UvGenerateOnlyAndEmptyApplyAnswer) {
  {
    Sandbox box;
    FakeStudio studio;
    std::vector<Exchange> exchanges = {detail(), {"POST", OP + "uv_edit/generate", envelope({{"operator_id", "C"}})}};
    script(studio, exchanges);
    auto r = box.run({"uv", "-p", "P", "-m", "X", "--generate-only", "--json"}, studio_env(studio));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out), Json({{"generate", {{"operator_id", "C"}}}, {"candidate_operator_id", "C"}}));
    check_requests(studio, exchanges);
  }
  Sandbox box;
  FakeStudio studio;
  std::vector<Exchange> exchanges = {detail(), {"POST", OP + "uv_edit/generate", envelope({{"operator_id", "C"}})},
                                     {"POST", OP + "uv_edit/apply", envelope(nullptr)}};
  script(studio, exchanges);
  auto human = box.run({"uv", "-p", "P", "-m", "X"}, studio_env(studio));
  EXPECT_EQ(human.out, "🚀 生成 UV 候选 (current_operator_id=op1)...\n💾 应用（保存）UV 候选...\n✅ 任务已提交\n");
  script(studio, exchanges);
  auto json = box.run({"uv", "-p", "P", "-m", "X", "--json"}, studio_env(studio));
  EXPECT_EQ(json.out, "{}\n");
}

TEST(Operators, RigCheckOnly) {
  Sandbox box;
  FakeStudio studio;
  std::vector<Exchange> exchanges = {
      {"POST", OP + "pre_rig_check", envelope({{"riggable", true}, {"rig_type", "biped"}}),
       R"({"project_id": "P", "model_version": "v3.1-20240720"})"}};
  script(studio, exchanges);
  auto r = box.run({"rig", "-p", "P", "-m", "d3.1", "--check-only"}, studio_env(studio));
  EXPECT_EQ(r.out, "可绑定: True\n绑定类型: biped\n");
  check_requests(studio, exchanges);
}
