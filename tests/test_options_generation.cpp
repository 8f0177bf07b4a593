// The generation commands' line as text, image, multiview and batch take
// it: their own input, the generation group and the wait group on one
// parser, and the typed submit that turns them into the studio request.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_studio.hpp"
#include "features/common.hpp"
#include "studio_fixture.hpp"

using namespace zivodozu::features;
using testsupport::ok;

namespace {

struct Line : GenerationOptions, WaitOptions {
  std::string prompt;
};

Line parse_line(const std::vector<std::string>& argv) {
  argparse::Parser p("text");
  argparse::Binder<Line> b(p);
  b.option({"-p", "--prompt"}, &Line::prompt).required();
  declare_generation(b);
  declare_wait(b);
  return b.reader().read(p.parse(argv).outermost());
}

TEST(GenerationLine, BothGroupsLandInTheirFields) {
  Line plain = parse_line({"-p", "a cat"});
  EXPECT_EQ(plain.prompt, "a cat");
  EXPECT_FALSE(plain.wait);
  EXPECT_EQ(plain.output, std::nullopt);
  EXPECT_EQ(plain.model, std::nullopt);
  EXPECT_EQ(plain.face_limit, std::nullopt);
  EXPECT_EQ(plain.count, 1);

  Line full = parse_line({"-p", "a cat", "-m", "S2", "--face-limit", "0", "--count", "4", "-w", "-o", "out/a.glb"});
  EXPECT_EQ(full.model, "S2");
  EXPECT_EQ(full.face_limit, 0);
  EXPECT_EQ(full.count, 4);
  EXPECT_TRUE(full.wait);
  EXPECT_EQ(full.output_path(), "out/a.glb");

  // Given empty, a value stays apart from an absent one, and an empty
  // output path saves nowhere.
  Line empty = parse_line({"-p", "", "-m", "", "-o", ""});
  EXPECT_EQ(empty.prompt, "");
  EXPECT_EQ(empty.model, "");
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.output_path(), std::nullopt);
}

TEST(GenerationLine, UsageErrors) {
  for (std::vector<std::string> argv : {std::vector<std::string>{},
                                        {"-p", "a cat", "-o"},
                                        {"-p", "a cat", "--count", "2.5"},
                                        {"-p", "a cat", "--wait", "yes"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    try {
      parse_line(argv);
      FAIL() << "accepted";
    } catch (const argparse::Exit& e) {
      EXPECT_EQ(e.status, 2);
    }
  }
}

class SubmitGeneration : public testsupport::StudioClientTest {
 protected:
  Context context() {
    out = std::make_unique<Out>(false, stdout_text, stderr_text);
    return Context{&client, config, accounts, *out};
  }

  std::ostringstream stdout_text, stderr_text;
  std::unique_ptr<Out> out;
};

// The generation choices and the wait choices come apart: multiview sends
// a generation of its own making with the line's wait options.
TEST_F(SubmitGeneration, PostsTheInputFirstThenTheGenerationAndReportsWithoutWaiting) {
  Json record = {{"project_id", "p1"}, {"operator_id", "o1"}};
  studio.expect("POST", "/v2/studio/operation/text_to_model").reply_json(200, ok(record));

  Line line = parse_line({"-p", "a cat", "-o", "", "--count", "2"});
  GenerationOptions generation = line;
  generation.smart_mesh = true;
  auto ctx = context();
  EXPECT_EQ(submit_generation(ctx, generation, line, "/v2/studio/operation/text_to_model", "prompt", line.prompt),
            record);

  auto requests = studio.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json().dump(),
            R"({"prompt":"a cat","model_version":"Mirel-v2.0-20240915","face_limit":25000,"quad":true,)"
            R"("texture":true,"pbr":true,"delight":true,"texture_quality":"detailed",)"
            R"("geometry_quality":"detailed","t_pose":false,"visibility":"shareable","smart_poly":true,)"
            R"("model_count":2})");
  EXPECT_EQ(stdout_text.str().rfind("✅ 任务已提交\nproject_id  : p1\noperator_id : o1\n", 0), 0u)
      << stdout_text.str();
}

}  // namespace
