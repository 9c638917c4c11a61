/*
 * Checks the image name rules with one table per test, each row holding an input and the result
 * wanted. The EXPECT macros let the remaining rows run after a mismatch, and the streamed name or
 * message shows which row failed. The tests share no state and may run in any order.
 */
#include "util/image_name.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

// The form of the first part decides, not how many parts follow: "a/b/c/d" has no server,
// "reg:5000/app" has one. "localhostx" shows that "localhost" must match in full, and "//" that an
// empty first part is no host.
TEST(ImageNameTest, ServerOfRepo) {
  struct Case {
    const char* name;
    const char* server;
  } cases[] = {{"app", ""},
               {"group/app", ""},
               {"group/sub/app", ""},
               {"a/b/c/d", ""},
               {"reg:5000/app", "reg:5000"},
               {"reg:5000/group/app", "reg:5000"},
               {"reg:5000/team/app:1.0", "reg:5000"},
               {"127.0.0.1:5000/x:1", "127.0.0.1:5000"},
               {"registry.example.com/a/b/c", "registry.example.com"},
               {"localhost/app", "localhost"},
               {"localhostx/app", ""},
               {"reg:5000/app@sha256:abc", "reg:5000"},
               {"app:1.0", ""},
               {"", ""},
               {"//", ""}};
  for (const Case& c : cases) EXPECT_EQ(serverOfRepo(c.name), c.server) << c.name;
}

// Capitals tell the two grammars apart: "Reg.Example.com:5000/app" passes because a host may hold
// them, while "Upper/case" fails because "Upper", with no dot or colon, is a path component. The
// tag of 129 and the repository of 256 characters are each one over the limit.
TEST(ImageNameTest, CheckImageName) {
  struct Case {
    std::string repo;
    std::string tag;
    const char* error;  // empty: valid
  } cases[] = {
      {"app", "latest", ""},
      {"group/app", "1.0", ""},
      {"reg:5000/team/app", "v1.2-rc_3", ""},
      {"localhost/a.b/c__d/e---f", "_x", ""},
      {"registry.example.com/App", "1", "the repository must be lower case"},
      {"Reg.Example.com:5000/app", "1", ""},
      {"", "latest", "the repository is empty"},
      {"Upper/case", "1", "the repository must be lower case"},
      {"a//b", "1", "the repository has an empty path component"},
      {"a/", "1", "the repository has an empty path component"},
      {"-app", "1", "the path component [-app] may hold"},
      {"app.", "1", "the path component [app.] may hold"},
      {"a...b", "1", "the path component [a...b] may hold"},
      {"a___b", "1", "the path component [a___b] may hold"},
      {"a b", "1", "the path component [a b] may hold"},
      {"reg:/app", "1", "[reg:] is no registry host"},
      {"reg:50x0/app", "1", "[reg:50x0] is no registry host"},
      {"-reg.com/app", "1", "[-reg.com] is no registry host"},
      {"app", "", "the tag must begin"},
      {"app", ".x", "the tag must begin"},
      {"app", std::string(129, 'a'), "the tag must begin"},
      {"app", "a/b", "the tag may hold only"},
      {"app", "a:b", "the tag may hold only"},
      {std::string(256, 'a'), "1", "longer than 255"},
  };
  for (const Case& c : cases) {
    Status s = CheckImageName(c.repo, c.tag);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.repo << ":" << c.tag << " " << s.message();
    } else {
      // A backward search from position 0 can match only at the start, so a result of 0 means the
      // message has this prefix.
      EXPECT_EQ(
          s.message().rfind(std::string("Invalid image name [") + c.repo + ":" + c.tag + "]: ", 0),
          0u)
          << s.message();
      // `error` holds just a fragment of the reason, so it may sit anywhere in the message.
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    }
  }
}

// "a/b:c/d" has its last colon at 3 and its last slash at 5, so that colon starts no tag.
TEST(ImageNameTest, TagsAndDigests) {
  struct Case {
    const char* name;
    bool tagged;
  } cases[] = {{"busybox", false},       {"busybox:1.36", true},   {"reg:5000/app", false},
               {"reg:5000/app:2", true}, {"app@sha256:abc", true}, {"a/b:c/d", false}};
  for (const Case& c : cases) EXPECT_EQ(HasTagOrDigest(c.name), c.tagged) << c.name;
}

// The digest row pins the cut at the colon, not at the "@", and ":" shows that an empty repository
// is passed on without an error.
TEST(ImageNameTest, RepoNameAndTag) {
  struct Case {
    const char* name;
    const char* repo;
    const char* tag;
  } cases[] = {
      {"app", "app", "latest"},
      {"app:1.0", "app", "1.0"},
      {"host:5000/app", "host:5000/app", "latest"},
      {"host:5000/app:2", "host:5000/app", "2"},
      {"app:", "app", "latest"},
      {"reg:5000/group/app:1.0", "reg:5000/group/app", "1.0"},
      {"app@sha256:abc", "app@sha256", "abc"},
      {"", "", "latest"},
      {":", "", "latest"},
  };
  for (const Case& c : cases) {
    std::string repo, tag;
    repoNameAndTagFrom(c.name, &repo, &tag);
    EXPECT_EQ(repo, c.repo) << c.name;
    EXPECT_EQ(tag, c.tag) << c.name;
  }
}

TEST(ImageNameTest, WithDefaultTag) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"busybox", "busybox:latest"},
               {"busybox:1.36", "busybox:1.36"},
               {"reg:5000/app", "reg:5000/app:latest"},
               {"app@sha256:abc", "app@sha256:abc"}};
  for (const Case& c : cases) EXPECT_EQ(WithDefaultTag(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qbk
