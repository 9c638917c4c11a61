#include "context/work_dir.h"

#include <gtest/gtest.h>

#include "testing/fake_env.h"

namespace qbk {
namespace {

// Paths of the control file as paths of the engine's host, and the root of
// a remote host that a relative working directory must never reach.
TEST(WorkDirTest, ResolveAndTheRemoteRoot) {
  FakeEnv env;
  env.cwd = "/home/me/app";
  struct Case {
    const char* given;
    bool remote;
    const char* path;
    const char* resolved;
    bool root_refused;
  } cases[] = {
      {".", false, "dist", "/home/me/app/dist", false},
      {"sub", false, "..", "/home/me/app", false},
      {"/abs", false, "dist", "/abs/dist", false},
      {".", false, "/x", "/x", false},
      // Remote: a relative working directory is taken from the host's root.
      {".", true, "dist", "/dist", false},
      {".", true, ".", "/", true},
      {"tmp", true, "..", "/", true},
      {"sub/../tmp", true, "..", "/", true},
      {"/tmp", true, "..", "/", false},  // an absolute working directory: on purpose
      {"tmp", true, "/", "/", false},    // "/" given on purpose
      {"tmp", false, "../..", "/home/me", false},
  };
  for (const Case& c : cases) {
    WorkDir dir(c.given, c.remote, &env);
    std::string out;
    ASSERT_TRUE(dir.Resolve(c.path, &out).ok());
    EXPECT_EQ(out, c.resolved) << c.given << " " << c.path;
    Status s = dir.CheckRemoteRoot("The bind source", c.path, out);
    EXPECT_EQ(!s.ok(), c.root_refused) << c.given << " " << c.path << ": " << s.message();
  }
  // The current directory is asked only for a local, relative one.
  env.cwd.clear();
  std::string out;
  EXPECT_EQ(WorkDir(".", false, &env).Absolute(&out).message(), "getwd: no such file or directory");
  EXPECT_TRUE(WorkDir(".", true, &env).Absolute(&out).ok());
  EXPECT_TRUE(WorkDir("/a", false, &env).Absolute(&out).ok());
}

}  // namespace
}  // namespace qbk
