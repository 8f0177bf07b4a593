/*
 * Checks that fsutil::absolute_path folds repeated slashes and "." and ".." segments, keeps ".."
 * from climbing above the root, and resolves relative paths against getcwd.
 */
#include "engine/fsutil_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace zivodozu::engine;

TEST(FsutilPaths, AbsolutePathFolding) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  EXPECT_EQ(fsutil::absolute_path("/a//b/./c/../d.glb"), "/a/b/d.glb");
  EXPECT_EQ(fsutil::absolute_path("/../x"), "/x");
  EXPECT_EQ(fsutil::absolute_path("m.glb"), here + "/m.glb");
  EXPECT_EQ(fsutil::absolute_path("./sub/../m.glb"), here + "/m.glb");
}
