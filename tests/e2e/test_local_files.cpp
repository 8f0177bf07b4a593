// Local files as hostile input: models whose external files lie outside
// their folder, models that ask for far more memory than they hold, inputs
// cut short while they are read, FIFOs and devices named as inputs, and
// optimize --in-place on a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "e2e.hpp"
#include "gltf_tool.hpp"
#include "fake_object_store.hpp"
#include "fake_studio.hpp"
#include "gltf_fixtures.hpp"
#include "jwt.hpp"
#include "base/number_text.hpp"
#include "model/gltf/glb_report.hpp"
#include "studio_fixture.hpp"

namespace fs = std::filesystem;
using e2e::Sandbox;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::gltf::ModelBuilder;
using Json = nlohmann::ordered_json;

namespace {

using e2e::TOOL_BIN;
// Marker planted in the files outside the model folder and in the run's environment; every test
// that sees it in an output has caught a read it should not have made.
const std::string SECRET = "KAVRO-PLANTED-SECRET-7f3a9c";

// Lists every path under `dir`, relative to it and sorted, so two snapshots compare equal only if
// nothing was added, removed or renamed; by default the iterator does not descend through
// directory symlinks, so links are listed but not followed.
std::vector<std::string> all_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A textured .gltf beside its .bin, the image named by `image_uri` (or kept
// in the buffer when empty) and the buffer by `buffer_uri`.
void write_shared_model(const fs::path& gltf, const std::string& image_uri, const std::string& buffer_uri = "") {
  ModelBuilder b;
  int tex = b.add_png_texture(8, 8);
  // UVs and a material bound to the texture make the image part of what the optimizer has to read.
  b.add_grid_mesh("panel", 200, {.uvs = true, .material = b.add_material("paint", tex)});
  b.write_gltf(gltf);
  // The model is written normally first and then re-parsed, so only the URIs are changed and the
  // rest of the document stays valid.
  Json doc = Json::parse(testsupport::read_text(gltf));
  if (!image_uri.empty()) {
    // A glTF image names either a bufferView or a uri, so the bufferView goes before the uri is
    // set; this forces the image to be fetched from the file.
    doc["images"][0].erase("bufferView");
    doc["images"][0]["uri"] = image_uri;
  }
  if (!buffer_uri.empty()) doc["buffers"][0]["uri"] = buffer_uri;
  testsupport::write_text(gltf, doc.dump());
}

// A model folder inside a directory that holds secrets beside it.
class ExternalFiles : public ::testing::TestWithParam<std::string> {
 protected:
  // The secrets sit in `root`, one level above `share`, so any escape from `share` can reach them;
  // `share` also holds a real texture, one link leading out, one leading in, and a FIFO.
  void SetUp() override {
    // The PNG signature in front makes the file look like an image to anything that only checks
    // the first bytes.
    testsupport::write_text(root / "secret.png", "\x89PNG" + SECRET);
    // The marker comes after 100,000 filler bytes, so it only turns up if that whole stretch is
    // read.
    testsupport::write_text(root / "secret.bin", std::string(100000, 'x') + SECRET);
    fs::create_directories(share);
    fs::create_directories(share / "tex");
    testsupport::write_text(share / "tex" / "a b.png", testsupport::gltf::tiny_png(8, 8));
    // The relative target resolves from `share`, so `out.png` is a name inside the folder whose
    // file, `root/secret.png`, lies outside it.
    fs::create_symlink("../secret.png", share / "out.png");
    fs::create_symlink("tex/a b.png", share / "in.png");
    // Opening a FIFO for reading blocks until a writer appears, so a run that opens this one hangs
    // until the 60-second limit.
    ASSERT_EQ(mkfifo((share / "pipe.png").c_str(), 0600), 0);
  }

  RunResult optimize(const std::string& model) {
    std::string engine = GetParam();
    // The native engine gets a bare PATH, so no outside tool can be found; the other engine gets
    // the path where the test's tools live.
    std::string path = engine == "native" ? "/usr/bin:/bin" : e2e::tool_path();
    // TMPDIR points into `tmp` so the test can prove no temporary files were left; the marker in
    // the environment shows up if `/proc/self/environ` is ever read; the working directory is
    // `share`, so `model.gltf` and `out.glb` resolve there.
    return box.run({"optimize", model, "--engine", engine, "--texture-size", "4", "-o", "out.glb"},
                   {.env = {{"PATH", path}, {"TMPDIR", tmp.path().string()}, {"KAVRO_COOKIE", SECRET}},
                    .cwd = share,
                    .timeout_seconds = 60});
  }

  Sandbox box;
  TempDir root, tmp;
  // Declared after `root`, so `root` already holds its path when this initializer runs.
  fs::path share = root / "share";
};

TEST_P(ExternalFiles, NothingOutsideTheModelsFolderIsReadNorAnythingWritten) {
  // The non-native engine needs the gltf-transform binary installed beside the tools.
  if (GetParam() != "native") {
    ASSERT_TRUE(fs::exists(TOOL_BIN / "gltf-transform")) << "run scripts/setup-test-gltf-transform";
  }
  // Ten parent steps: from any folder fewer than ten levels deep this reaches `/`, so `up +
  // "proc/self/environ"` names the run's own environment.
  const std::string up = "../../../../../../../../../../";
  struct Case {
    std::string image, buffer, message;
  };
  // Percent-encoded dots and slashes still count as escapes, and the message repeats the URI
  // exactly as written; the FIFO and the directory lie inside but are not regular files, and an
  // absolute path gets a refusal of its own.
  const std::vector<Case> cases = {
      {"../secret.png", "", "images[0]: 外部文件不在模型所在的文件夹内: ../secret.png"},
      {"%2E%2e/secret.png", "", "images[0]: 外部文件不在模型所在的文件夹内: %2E%2e/secret.png"},
      {"tex%2F..%2F..%2Fsecret.png", "", "images[0]: 外部文件不在模型所在的文件夹内: tex%2F..%2F..%2Fsecret.png"},
      {"out.png", "", "images[0]: 外部文件不在模型所在的文件夹内: out.png"},
      {up + "proc/self/environ", "", "images[0]: 外部文件不在模型所在的文件夹内: " + up + "proc/self/environ"},
      {up + "dev/zero", "", "images[0]: 外部文件不在模型所在的文件夹内: " + up + "dev/zero"},
      {"pipe.png", "", "images[0]: 外部文件不是普通文件: pipe.png"},
      {"tex", "", "images[0]: 外部文件不是普通文件: tex"},
      {"/etc/passwd", "", "images[0]: 只支持相对路径或 data URI: /etc/passwd"},
      {"", "../secret.bin", "buffers[0]: 外部文件不在模型所在的文件夹内: ../secret.bin"},
      {"", up + "dev/zero", "buffers[0]: 外部文件不在模型所在的文件夹内: " + up + "dev/zero"},
  };
  for (const Case& c : cases) {
    // One of the two URIs is always empty, so the trace names just the one under test.
    SCOPED_TRACE(c.image + c.buffer);
    write_shared_model(share / "model.gltf", c.image, c.buffer);
    // A snapshot before each run, so the comparison after it catches any file the run created or
    // removed.
    std::vector<std::string> before = all_entries(root.path());
    RunResult r = optimize("model.gltf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ " + c.message + "\n");
    EXPECT_EQ(r.out.find(SECRET), std::string::npos);
    EXPECT_EQ(all_entries(root.path()), before);
    // An empty TMPDIR shows the refusal came before any temporary work, or cleaned up after it.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

TEST_P(ExternalFiles, FilesInsideTheFolderStillServe) {
  if (GetParam() != "native") {
    ASSERT_TRUE(fs::exists(TOOL_BIN / "gltf-transform")) << "run scripts/setup-test-gltf-transform";
  }
  // `a%20b` decodes to the file whose name has a space; `in.png` is a link whose target stays
  // inside the folder.
  for (const std::string image : {"tex/a%20b.png", "in.png"}) {
    SCOPED_TRACE(image);
    write_shared_model(share / "model.gltf", image);
    RunResult r = optimize("model.gltf");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = testsupport::read_text(share / "out.glb");
    // The PNG signature in the output shows the texture really was read and embedded.
    EXPECT_NE(out.find("\x89PNG"), std::string::npos);
    EXPECT_EQ(out.find(SECRET), std::string::npos);
    // Removed so the next iteration cannot pass on an earlier run's output.
    fs::remove(share / "out.glb");
  }
}

// gtest test names allow only letters, digits and underscores, so `gltf-transform` is shown as
// `tool`.
INSTANTIATE_TEST_SUITE_P(Engines, ExternalFiles, ::testing::Values("native", "gltf-transform"),
                         [](const auto& info) { return info.param == "native" ? std::string("native") : "tool"; });

// Runs the program with its address space limited (ulimit -v, in KiB).
RunResult run_limited(const Sandbox& box, std::size_t kib, const std::vector<std::string>& args, const fs::path& cwd) {
  // `$0` is the binary and `"$@"` its arguments; `exec` replaces the shell, so the limit applies
  // to the program and its exit status is the one returned. For example, `ulimit -v 1048576` caps
  // the address space at 1 GiB.
  std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", ZIVODOZU_BIN};
  sh.insert(sh.end(), args.begin(), args.end());
  return box.run_program("/bin/sh", sh, {.env = {{"PATH", "/usr/bin:/bin"}}, .cwd = cwd, .timeout_seconds = 60});
}

// The engine's own bound: four times the input and a fixed allowance for
// the program, its libraries and threads.
std::size_t memory_bound_kib(const fs::path& input) { return 4 * fs::file_size(input) / 1024 + 640 * 1024; }

class Budget : public ::testing::Test {
 protected:
  RunResult optimize(const std::string& name) {
    // The limit grows with the input: a 10 MiB file gives 4·10485760/1024 = 40960 KiB plus 655360,
    // so 696320 KiB.
    return run_limited(box, memory_bound_kib(work / name),
                       {"optimize", name, "--engine", "native", "-o", "out.glb", "--json"}, work.path());
  }
  Sandbox box;
  TempDir work;
};

TEST_F(Budget, ModelsAskingForMoreThanTheyHoldAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> edit;
  };
  const Case cases[] = {
      {"zeros.glb",
       [](ModelBuilder& b) {
         // 200 million positions without a buffer view: legal, all zeros.
         Json& position = b.json()["accessors"][0];
         // Without a bufferView, the accessor is read as all zeros; 200 million VEC3 float
         // positions would decode to 2.4 GB, far above the bound for a file this small.
         position.erase("bufferView");
         position["count"] = 200000000;
       }},
      {"distinct.glb",
       [](ModelBuilder& b) {
         // 20,000 primitives, each with an index accessor of its own over
         // the same data: nothing to share, 40 million triangles to weld.
         Json& accessors = b.json()["accessors"];
         Json primitive = b.json()["meshes"][0]["primitives"][0];
         // This is a copy of the index accessor, so each clone pushed below is a separate accessor
         // with identical content.
         Json indices = accessors[primitive["indices"].get<std::size_t>()];
         Json& primitives = b.json()["meshes"][0]["primitives"];
         for (int i = 1; i < 20000; ++i) {
           accessors.push_back(indices);
           // `size() - 1` is the clone just appended, so each new primitive gets an accessor no
           // other primitive uses.
           primitive["indices"] = accessors.size() - 1;
           primitives.push_back(primitive);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    // 2000 triangles per primitive; across 20,000 primitives that is the 40 million counted below.
    b.add_grid_mesh("m", 2000);
    c.edit(b);
    b.write_glb(work / c.name);
    RunResult r = optimize(c.name);
    EXPECT_EQ(r.status, 1) << r.err;
    // The figure between the two fragments depends on the estimate, so only the text around it is
    // checked.
    EXPECT_NE(r.err.find("模型的几何数据解码后约需 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" MB 内存，超出本模型的处理上限 "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work / "out.glb"));
  }
}

TEST_F(Budget, APrimitiveRepeatedThousandsOfTimesIsWorkedOnOnce) {
  ModelBuilder b;
  b.add_grid_mesh("m", 2000, {.normals = true});
  Json& primitives = b.json()["meshes"][0]["primitives"];
  Json primitive = primitives[0];
  // 19,999 copies plus the original, all pointing at the same accessors.
  for (int i = 1; i < 20000; ++i) primitives.push_back(primitive);
  b.write_glb(work / "shared.glb");
  RunResult r = optimize("shared.glb");
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = e2e::parse_json(r.out);
  // 20,000 primitives × 2000 triangles = 40,000,000, counted before any sharing.
  EXPECT_EQ(report["before_triangles"], 40000000);
  Json after = zivodozu::model::glb::inspect_file((work / "out.glb").string());
  EXPECT_EQ(after["primitives"], 20000);
  EXPECT_TRUE(after["draco_compressed"].get<bool>());
  // Every primitive refers to the one simplified geometry.
  EXPECT_EQ(after["triangles"].get<std::int64_t>() % 20000, 0);
  EXPECT_LT(after["triangles"].get<std::int64_t>(), 40000000);
  // One copy of the geometry: the output grows by what each primitive
  // says, not by 20,000 copies of its data.
  EXPECT_LT(fs::file_size(work / "out.glb"), 4 * fs::file_size(work / "shared.glb"));
}

// Waits until process `pid` has `file` mapped, then cuts the file to half
// its length; false when the mapping never showed.
bool truncate_once_mapped(pid_t pid, const fs::path& file) {
  std::string maps = "/proc/" + std::to_string(pid) + "/maps";
  // 20,000 tries 500 µs apart give about ten seconds, plus the time each read takes.
  for (int i = 0; i < 20000; ++i) {
    std::ifstream in(maps);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A path appears in the maps file only once the process has mapped that file.
    if (text.find(file.string()) != std::string::npos) {
      // Cut to half while the file stays mapped; the result is whether the truncate call
      // succeeded.
      return ::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file) / 2)) == 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

TEST(CutShort, TheNativeEngineFailsWithoutWritingAnything) {
  Sandbox box;
  TempDir work;
  ModelBuilder b;
  // 600,000 triangles with normals and UVs make the file large enough that reading it takes a
  // while.
  b.add_grid_mesh("terrain", 600000, {.normals = true, .uvs = true});
  b.write_glb(work / "big.glb");
  testsupport::Child child(ZIVODOZU_BIN,
                           {"optimize", (work / "big.glb").string(), "--engine", "native", "-o", (work / "out.glb").string()},
                           {.env = {{"HOME", box.home.path().string()}, {"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(truncate_once_mapped(child.pid(), work / "big.glb"));
  RunResult r = child.wait(120);
  EXPECT_EQ(r.status, 1) << r.err;
  // Cut while its data is being read, or before that (the first look at the
  // file maps it too): either way a clear refusal.
  std::string changed = "❌ 运行错误: 文件在读取期间被改动: '" + (work / "big.glb").string() + "'\n";
  // The actual count is what remains of the binary chunk after the cut: less than half the
  // declared length, because the header and JSON come before it in the file.
  std::string short_buffer = "❌ buffers[0]: 声明 16844832 字节，实际只有 8421928 字节\n";
  // The engine line is printed before reading starts, so it comes first in either outcome.
  std::string engine = "🔧 优化引擎: native（内置引擎）\n";
  EXPECT_TRUE(r.err == engine + changed || r.err == engine + short_buffer) << r.err;
  // Only the input is left: no output and no temporary file.
  EXPECT_EQ(testsupport::entries(work.path()), std::vector<std::string>{"big.glb"});
}

TEST(CutShort, AnUploadFailsAndNothingRefersToIt) {
  Sandbox box;
  TempDir work;
  testsupport::FakeStudio studio;
  testsupport::FakeObjectStore store;
  // Bodies are not kept, so a 256 MiB upload does not pile up in memory.
  store.keep_bodies(false);
  {
    std::ofstream out(work / "big.glb", std::ios::binary);
    std::string block(1 << 20, 'm');
    // 256 blocks of 1 MiB give a 256 MiB file, so the upload is still running when the file gets
    // cut.
    for (int i = 0; i < 256; ++i) out << block;
  }
  studio.expect("POST", "/v2/studio/storage/temporary_token")
      .reply_json(200, testsupport::ok(store.credentials("kavro-test", "u/big.glb")));
  testsupport::Child child(ZIVODOZU_BIN, {"import", "-i", (work / "big.glb").string()},
                           {.env = {{"HOME", box.home.path().string()},
                                    {"KAVRO_API_BASE", studio.base_url()},
                                    {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)},
                                    {"SSL_CERT_FILE", store.ca_file()},
                                    {"CURL_CA_BUNDLE", store.ca_file()},
                                    {"no_proxy", "127.0.0.1,localhost,.localhost"}}});
  ASSERT_TRUE(truncate_once_mapped(child.pid(), work / "big.glb"));
  RunResult r = child.wait(120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "❌ 运行错误: 文件在读取期间被改动: '" + (work / "big.glb").string() + "'\n");
  // The import request is never sent, so no studio record points at the partial upload.
  for (const auto& request : studio.requests()) EXPECT_NE(request.path, "/v2/studio/operation/import_user_model");
}

// FIFOs, devices and directories named as inputs end at once, without
// waiting for a writer or reading without end.
TEST(SpecialInputs, AreRefusedBeforeAnythingWaits) {
  Sandbox box;
  TempDir work;
  testsupport::FakeStudio studio;
  testsupport::FakeObjectStore store;
  // Opening any of these FIFOs for reading would block with no writer, so a command that opens one
  // hangs until its timeout.
  ASSERT_EQ(mkfifo((work / "pipe.glb").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((work / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((work / "cookie.txt").c_str(), 0600), 0);
  fs::create_directory(work / "folder.glb");
  struct Case {
    std::vector<std::string> args;
    bool uploads;
    std::string message;
  };
  // Commands that resolve their input show an absolute path; the others echo the name as it was
  // given.
  auto not_regular = [&](const std::string& name) { return "not a regular file: '" + name + "'"; };
  const Case cases[] = {
      {{"inspect", "pipe.glb"}, false, not_regular((work / "pipe.glb").string())},
      {{"inspect", "/dev/zero"}, false, not_regular("/dev/zero")},
      {{"inspect", "folder.glb"}, false, "这是一个目录: '" + (work / "folder.glb").string() + "'"},
      {{"optimize", "pipe.glb", "--engine", "native"}, false, not_regular((work / "pipe.glb").string())},
      {{"image", "-i", "pipe.png"}, true, not_regular("pipe.png")},
      {{"image", "-i", "/dev/zero"}, true, not_regular("/dev/zero")},
      {{"import", "-i", "pipe.glb"}, true, not_regular("pipe.glb")},
      {{"account", "add", "--cookie-file", "cookie.txt"}, false, not_regular("cookie.txt")},
      {{"account", "add", "--cookie-file", "/dev/zero"}, false, not_regular("/dev/zero")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Commands that upload ask for a token first, so each such case adds one expected request.
    if (c.uploads)
      studio.expect("POST", "/v2/studio/storage/temporary_token")
          .reply_json(200, testsupport::ok(store.credentials("kavro-test", "u/x")));
    RunResult r = box.run(c.args, {.env = {{"KAVRO_API_BASE", studio.base_url()},
                                           {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}},
                                   .cwd = work.path(),
                                   .timeout_seconds = 15});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ 运行错误: " + c.message + "\n");
  }
  // No bytes reached the store: every refusal came before any upload.
  EXPECT_TRUE(store.received().empty());

  // Ctrl+C at once: whether it comes before the refusal or after, the
  // program ends on the first one.
  testsupport::Child child(ZIVODOZU_BIN, {"inspect", (work / "pipe.glb").string()},
                           {.env = {{"HOME", box.home.path().string()}}});
  // Sent right after the start, so it can land before the FIFO check or after it.
  child.signal(SIGINT);
  RunResult r = child.wait(10);
  // 1 is the refusal; 130 is 128 plus SIGINT's number, 2.
  EXPECT_TRUE(r.status == 1 || r.status == 130) << r.status << " " << r.err;
}

TEST(OptimizeInPlace, ThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
  Sandbox box;
  TempDir work;
  ModelBuilder b;
  b.add_grid_mesh("m", 3000);
  fs::create_directory(work / "real");
  b.write_glb(work / "real" / "model.glb");
  // A relative target, resolved from `work`.
  fs::create_symlink("real/model.glb", work / "link.glb");
  std::string before = testsupport::read_text(work / "real" / "model.glb");
  RunResult r = box.run({"optimize", "link.glb", "--in-place", "--engine", "native", "--json"},
                        {.env = {{"PATH", "/usr/bin:/bin"}}, .cwd = work.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The result names the path as it was given, the link, not its target.
  EXPECT_EQ(e2e::parse_json(r.out)["output_file"], (work / "link.glb").string());
  ASSERT_TRUE(fs::is_symlink(work / "link.glb"));
  // The link itself survives with the same target, so the new content was written to the target
  // rather than put in place of the link.
  EXPECT_EQ(fs::read_symlink(work / "link.glb"), "real/model.glb");
  EXPECT_NE(testsupport::read_text(work / "real" / "model.glb"), before);
  EXPECT_TRUE(zivodozu::model::glb::inspect_file((work / "real" / "model.glb").string())["draco_compressed"].get<bool>());
  // No temporary or backup file is left beside the target.
  EXPECT_EQ(testsupport::entries(work / "real"), std::vector<std::string>{"model.glb"});
}

TEST(OptimizeResult, AFileThatGrewShowsAPlusSign) {
  Sandbox box;
  TempDir work;
  ModelBuilder b;
  // A two-triangle model, small enough that the optimized file comes out larger than the input.
  b.add_grid_mesh("tiny", 2);
  b.write_glb(work / "tiny.glb");
  RunResult r = box.run({"optimize", "tiny.glb", "--engine", "native"},
                        {.env = {{"PATH", "/usr/bin:/bin"}}, .cwd = work.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without `-o`, the output is named after the input with `_opt` added.
  double in = static_cast<double>(fs::file_size(work / "tiny.glb")), out = static_cast<double>(fs::file_size(work / "tiny_opt.glb"));
  ASSERT_GT(out, in);
  // One decimal: an input of 1000 bytes and an output of 1234 give (1.234 − 1)·100 = 23.4.
  double pct = zivodozu::base::text::round_to((out / in - 1) * 100, 1);
  // Formatted by the program's own number formatter, so the expected text matches what it prints.
  std::string shown = zivodozu::engine::json_text::number(pct);
  EXPECT_NE(r.out.find(" MB (+" + shown + "%)\n"), std::string::npos) << r.out;
  // The triangle count does not change, so it shows as -0.0%.
  EXPECT_NE(r.out.find("三角面 (-0.0%)\n"), std::string::npos) << r.out;
}

}  // namespace
