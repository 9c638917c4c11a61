/*
 * Runs pull() against a fake engine, a fake environment and a temporary home, and compares the
 * captured log and the recorded engine calls. The cases follow the order inside pull(): a failed
 * credentials lookup, a failed engine call with and without credentials, and a success.
 */
#include "steps/pull.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/stream_codec.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class PullWithEngineTest : public ::testing::Test {
 protected:
  // The credentials of HOME=home_ and, if given, QUILLBECK_AUTH=auth.
  CredentialSource Source(const char* auth = nullptr) {
    // Replaces the whole map, so a QUILLBECK_AUTH set by an earlier call does not leak into the
    // next source.
    env_.vars = {{"HOME", home_}};
    if (auth != nullptr) env_.vars["QUILLBECK_AUTH"] = auth;
    return CredentialSource(&env_);
  }

  ScopedTempDir tmp_{"pull"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string home_ = tmp_.path();
  FakeEnv env_;
  FakeEngine engine_;
};

TEST_F(PullWithEngineTest, PullsTheLatestTagWithCredentials) {
  engine_.registry["reg:5000/team/app:latest"] = "{\"status\":\"Pulling\"}\r\n";
  LogCapture log;
  ASSERT_TRUE(
      pull(&engine_, Source("https://joe:pw@reg:5000"), "reg:5000/team/app", StepLog()).ok());
  EXPECT_EQ(engine_.calls, Lines{"PullImage reg:5000/team/app:latest"});
  EXPECT_EQ(engine_.last_auth.username, "joe");
  EXPECT_EQ(engine_.last_auth.serveraddress, "reg:5000");
  // The first line shows the name as the caller gave it; ":latest" is added only for the engine
  // call above.
  EXPECT_EQ(log.lines(), (Lines{"DEBU Pull Image [reg:5000/team/app]", "PRGS {Pulling  {0 0} }"}));
}

// The registry is empty, so both pulls fail; they differ only in whether credentials were found.
TEST_F(PullWithEngineTest, TheHintOnlyWithoutCredentials) {
  {
    LogCapture log;
    Status s = pull(&engine_, Source(), "reg:5000/team/app:1", StepLog());
    EXPECT_EQ(s.message(), "manifest for reg:5000/team/app:1 not found: manifest unknown");
    EXPECT_EQ(log.lines(), (Lines{"DEBU Pull Image [reg:5000/team/app:1]",
                                  "WARN Pull may have failed due to missing authentication "
                                  "information in ~/.quillbeck",
                                  "WARN Credentials for registry [reg:5000] are looked up in "
                                  "QUILLBECK_AUTH, in " +
                                      home_ + "/.quillbeck and in " + home_ +
                                      "/.docker/config.json; none are there for it"}));
  }
  LogCapture log;
  EXPECT_FALSE(
      pull(&engine_, Source("https://joe:pw@reg:5000"), "reg:5000/team/app:1", StepLog()).ok());
  EXPECT_EQ(log.lines(), Lines{"DEBU Pull Image [reg:5000/team/app:1]"});
}

TEST_F(PullWithEngineTest, AMalformedSettingsFileStopsThePull) {
  FILE* f = fopen((home_ + "/.quillbeck").c_str(), "w");
  fputs("{ broken", f);
  fclose(f);
  LogCapture log;
  Status s = pull(&engine_, Source(), "busybox", StepLog());
  EXPECT_NE(s.message().find("is not valid JSON"), std::string::npos);
  // The lookup fails before the "Pull Image" line is written and before the engine is called, so
  // both records stay empty.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(engine_.calls.empty());
}

}  // namespace
}  // namespace qbk
