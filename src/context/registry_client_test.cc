#include "context/registry_client.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

// Only a repository with a host of its own, whose path cannot change what
// a URL made of it means, is spoken to directly; any other is left to the
// engine.
TEST(RegistryClientTest, ReachesOnlyPlainRepositoriesOfAHost) {
  struct Case {
    const char* repo;
    bool reaches;
  } cases[] = {
      {"127.0.0.1:5000/team/cache", true},
      {"localhost:5000/cache", true},
      {"registry.example.com/a.b/c_d/e-f", true},
      {"[::1]:5000/cache", true},
      {"team/cache", false},  // the public registry
      {"cache", false},
      {"127.0.0.1:5000/team/cache:tag", false},
      {"127.0.0.1:5000/Team", false},
      {"127.0.0.1:5000/a/../b", false},
      {"127.0.0.1:5000/a//b", false},
      {"127.0.0.1:5000/a/", false},
      {"127.0.0.1:5000/a?b", false},
      {"127.0.0.1:5000/a#b", false},
      {"127.0.0.1:5000/a%2fb", false},
      {"127.0.0.1:5000/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistryClient::Reaches(c.repo), c.reaches) << c.repo;
}

}  // namespace
}  // namespace qbk
