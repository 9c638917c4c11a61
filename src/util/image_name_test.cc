#include "util/image_name.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

TEST(ImageNameTest, ServerOfRepo) {
  struct Case {
    const char* name;
    const char* server;
  } cases[] = {{"app", ""},
               {"group/app", ""},
               {"reg:5000/app", ""},
               {"reg:5000/group/app", "reg:5000"},
               {"a/b/c/d", "a/b"},
               {"reg:5000/team/app:1.0", "reg:5000"},
               {"", ""},
               {"//", ""}};
  for (const Case& c : cases) EXPECT_EQ(serverOfRepo(c.name), c.server) << c.name;
}

TEST(ImageNameTest, TagsAndDigests) {
  struct Case {
    const char* name;
    bool tagged;
  } cases[] = {{"busybox", false},       {"busybox:1.36", true},   {"reg:5000/app", false},
               {"reg:5000/app:2", true}, {"app@sha256:abc", true}, {"a/b:c/d", false}};
  for (const Case& c : cases) EXPECT_EQ(HasTagOrDigest(c.name), c.tagged) << c.name;
}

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
