#include "auth/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"
#include "util/small_file.h"

namespace qbk {
namespace {

TEST(AuthTest, CredentialUris) {
  struct Case {
    const char* uri;
    const char* user;
    const char* password;
    const char* email;
    const char* server;
    const char* error;  // nullptr: read
  } cases[] = {
      {"https://joe:s3cret@registry.example.com", "joe", "s3cret", "", "registry.example.com",
       nullptr},
      {"x://joe@reg:5000/ignored/path?email=joe%40example.com&email=second#frag", "joe", "",
       "joe@example.com", "reg:5000", nullptr},
      {"//joe:p%40ss%3Aword@reg:5000", "joe", "p@ss:word", "", "reg:5000", nullptr},
      {"https://joe:pw@index.docker.io/v1/", "joe", "pw", "", "index.docker.io/v1/", nullptr},
      {"https://joe:pw@index.docker.io", "joe", "pw", "", "index.docker.io", nullptr},
      {"https://joe:pw@index.docker.io/v2/", "joe", "pw", "", "index.docker.io", nullptr},
      {"https://registry.example.com?email=a@b.c", "", "", "", "", "invalid authentication URI"},
      {"https://reg:99999999/", "", "", "", "", "invalid authentication URI"},
      {"https://u:p@reg:99999999/", "", "", "", "", "invalid authentication URI: "},
      {"", "", "", "", "", "invalid authentication URI"},
      {"registry.example.com:5000", "", "", "", "", "invalid authentication URI"},
      {"reg", "", "", "", "", "invalid authentication URI"},
      {" ", "", "", "", "", "invalid authentication URI"},
  };
  for (const Case& c : cases) {
    authenticationInfo info;
    Status s = info.UnmarshalString(c.uri);
    if (c.error != nullptr) {
      // An error ending in ": " carries the parser's reason after it.
      std::string want = c.error;
      if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0) {
        EXPECT_EQ(s.message().rfind(want, 0), 0u) << c.uri << ": " << s.message();
      } else {
        EXPECT_EQ(s.message(), want) << c.uri;
      }
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.uri << ": " << s.message();
    EXPECT_EQ(info.auth.username, c.user) << c.uri;
    EXPECT_EQ(info.auth.password, c.password) << c.uri;
    EXPECT_EQ(info.auth.email, c.email) << c.uri;
    EXPECT_EQ(info.auth.serveraddress, c.server) << c.uri;
  }
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { env_["HOME"] = home_; }

  void Settings(const std::string& text) { std::ofstream(home_ + "/.quillbeck") << text; }

  Status Lookup(const std::string& server, Credentials* out) {
    FakeEnv env(env_);
    return ForServerWith(server, env, out);
  }

  ScopedTempDir tmp_{"auth"};
  std::string home_ = tmp_.path();
  std::map<std::string, std::string> env_;
};

TEST_F(LookupTest, EnvironmentFirstThenTheSettingsFile) {
  struct Case {
    std::string env;       // QUILLBECK_AUTH; "-" unset
    std::string settings;  // "-" no file
    std::string server;
    bool found;
    const char* user;
    const char* server_out;
    const char* error;  // part of the error; nullptr none
  } cases[] = {
      {"https://a:1@reg:5000 https://b:2@other", "-", "other", true, "b", "other", nullptr},
      {"https://a:1@reg:5000 https://b:2@reg:5000", "-", "reg:5000", true, "a", "reg:5000",
       nullptr},
      {"https://a:1@reg:5000", "not json", "reg:5000", true, "a", "reg:5000", nullptr},
      {"https://a:1@reg:5000", "not json", "other", false, "", "", "is not valid JSON"},
      {"-", R"({"auths": ["https://f:1@reg:5000"]})", "reg:5000", true, "f", "reg:5000", nullptr},
      {"-", R"({"AUTHS": ["https://f:1@reg:5000"], "other": 1})", "reg:5000", true, "f", "reg:5000",
       nullptr},
      {"https://e:1@x", R"({"auths": ["https://f:1@reg:5000"]})", "reg:5000", true, "f", "reg:5000",
       nullptr},
      {"-", R"({"auths": ["https://f:1@index.docker.io/v1/"]})", "", true, "f",
       "https://index.docker.io/v1/", nullptr},
      {"https://e:1@index.docker.io/v1/", "-", "", true, "e", "https://index.docker.io/v1/",
       nullptr},
      {"https://e:1@index.docker.io", "-", "", false, "", "", nullptr},
      {"https://e:1@reg:5000", "-", "reg", false, "", "", nullptr},
      {"https://e:1@REG:5000", "-", "reg:5000", false, "", "", nullptr},
      {"https://a:1@x  https://b:2@reg:5000", "-", "reg:5000", false, "", "",
       "invalid authentication URI"},
      {"https://b:2@reg:5000  https://a:1@x", "-", "reg:5000", true, "b", "reg:5000", nullptr},
      {"https://nouser@ok https://reg:5000", "-", "reg:5000", false, "", "",
       "invalid authentication URI"},
      {"-", "", "reg:5000", false, "", "", "is not valid JSON"},
      // Found by fuzzing: a number too large for any type ended the process.
      {"-", R"({"auths": 11122222e21111})", "reg:5000", false, "", "", "is not valid JSON"},
      {"-", "{}", "reg:5000", false, "", "", nullptr},
      {"-", R"({"auths": null})", "reg:5000", false, "", "", nullptr},
      {"-", R"({"auths": []})", "reg:5000", false, "", "", nullptr},
      {"-", R"({"auths": [1]})", "reg:5000", false, "", "", "an entry that is not a text"},
      {"-", R"({"auths": "x"})", "reg:5000", false, "", "", "\"auths\" that is not a list"},
      {"-", R"({"auths": ["https://host-without-user"]})", "reg:5000", false, "", "",
       "invalid authentication URI"},
      {"-", R"(["https://f:1@reg:5000"])", "reg:5000", false, "", "",
       "does not hold a JSON object"},
      {"-", "-", "reg:5000", false, "", "", nullptr},
      // Nesting: a sane depth reads; a deep one (found by a review: 300,000
      // arrays ended the process) fails, naming the file.
      {"-",
       R"({"auths": ["https://f:1@reg:5000"], "x": )" + std::string(40, '[') +
           std::string(40, ']') + "}",
       "reg:5000", true, "f", "reg:5000", nullptr},
      {"-",
       R"({"auths": ["https://f:1@reg:5000"], "x": )" + std::string(300000, '[') +
           std::string(300000, ']') + "}",
       "reg:5000", false, "", "", "/.quillbeck nests values deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    if (c.env == "-") {
      env_.erase("QUILLBECK_AUTH");
    } else {
      env_["QUILLBECK_AUTH"] = c.env;
    }
    std::remove((home_ + "/.quillbeck").c_str());
    if (c.settings != "-") Settings(c.settings);
    Credentials out;
    Status s = Lookup(c.server, &out);
    std::string where = c.env + " | " + c.settings.substr(0, 80) + " | " + c.server;
    if (c.error != nullptr) {
      if (std::string(c.error) == "invalid authentication URI") {
        EXPECT_EQ(s.message(), c.error) << where;  // exactly: nothing of the entry quoted
      } else {
        EXPECT_NE(s.message().find(c.error), std::string::npos) << where << ": " << s.message();
      }
      EXPECT_FALSE(out.found);
      continue;
    }
    ASSERT_TRUE(s.ok()) << where << ": " << s.message();
    EXPECT_EQ(out.found, c.found) << where;
    EXPECT_EQ(out.auth.username, c.user) << where;
    EXPECT_EQ(out.auth.serveraddress, c.server_out) << where;
  }
}

TEST_F(LookupTest, WithoutHomeTheCurrentDirectoryIsRead) {
  env_.erase("HOME");
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(home_.c_str()), 0);
  Settings(R"({"auths": ["https://h:1@reg:5000"]})");
  Credentials out;
  Status s = Lookup("reg:5000", &out);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(out.found);
  EXPECT_EQ(out.auth.username, "h");
}

TEST_F(LookupTest, ErrorsNeverQuoteTheCredentials) {
  const char* secrets[] = {
      R"({"auths": ["https://joe:topsecret@[bad"]})",
      R"({"auths": ["https://joe:topsecret@reg"], oops})",
      "https://joe:topsecret@reg topsecret",
  };
  for (const char* text : secrets) {
    if (std::string(text).rfind("https", 0) == 0) {
      env_["QUILLBECK_AUTH"] = text;
    } else {
      env_.erase("QUILLBECK_AUTH");
      Settings(text);
    }
    Credentials out;
    Status s = Lookup("elsewhere", &out);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.message().find("topsecret"), std::string::npos) << s.message();
  }
}

// When neither of quillbeck's own places has an entry, what `docker login`
// left: a credHelpers entry for the host, else the credsStore, both through
// the helper; else an auths entry. Only ever for the host itself.
TEST_F(LookupTest, TheEngineClientsOwnSettingsComeLast) {
  const std::string bin = home_ + "/bin";
  std::system(("mkdir -p " + bin + " " + home_ + "/.docker").c_str());
  auto helper = [&](const std::string& name, const std::string& body) {
    std::string path = bin + "/docker-credential-" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  };
  // Answers for reg:5000 and the public registry only, as helpers do.
  helper(
      "fake",
      "read server\n"
      "case \"$server\" in\n"
      "  reg:5000) echo '{\"ServerURL\":\"reg:5000\",\"Username\":\"hu\",\"Secret\":\"hs\"}' ;;\n"
      "  https://index.docker.io/v1/) echo '{\"Username\":\"<token>\",\"Secret\":\"tok\"}' ;;\n"
      "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
      "esac\n");
  helper("broken", "echo 'secret-ish noise'; exit 3\n");
  // Answers, closes its output and stays: bounded all the same.
  helper("lingering",
         "echo '{\"Username\":\"lu\",\"Secret\":\"ls\"}'; exec >/dev/null; exec sleep 600\n");
  helper("garbled", "echo 'not json'\n");
  env_["PATH"] = bin + ":/usr/bin:/bin";
  const std::string basic = "\"auth\": \"" + std::string("ZHU6ZHA=") + "\"";  // du:dp
  struct Case {
    std::string config;  // ~/.docker/config.json
    std::string server;
    const char* user;      // "" when nothing is found
    const char* password;  // or the identity token
    const char* warning = "";
  } cases[] = {
      {"{\"auths\": {\"reg:5000\": {" + basic + "}}}", "reg:5000", "du", "dp"},
      {"{\"auths\": {\"https://reg:5000/v2/\": {" + basic + "}}}", "reg:5000", "du", "dp"},
      {"{\"auths\": {\"reg:5000\": {\"username\": \"u\", \"password\": \"p\"}}}", "reg:5000", "u",
       "p"},
      {"{\"auths\": {\"reg:5000\": {\"identitytoken\": \"it\"}}}", "reg:5000", "", "it"},
      {"{\"auths\": {\"https://index.docker.io/v1/\": {" + basic + "}}}", "", "du", "dp"},
      // The host rule: another host, or the same one spelt otherwise, gets
      // nothing.
      {"{\"auths\": {\"localhost:5000\": {" + basic + "}}}", "127.0.0.1:5000", "", ""},
      {"{\"auths\": {\"reg:5000\": {" + basic + "}}}", "reg:5001", "", ""},
      {"{\"auths\": {\"https://index.docker.io/v1/\": {" + basic + "}}}", "reg:5000", "", ""},
      // Helpers first, the host's own before the store.
      {"{\"credHelpers\": {\"reg:5000\": \"fake\"}, \"auths\": {\"reg:5000\": {" + basic + "}}}",
       "reg:5000", "hu", "hs"},
      {"{\"credsStore\": \"fake\"}", "reg:5000", "hu", "hs"},
      {"{\"credsStore\": \"fake\"}", "", "", "tok"},
      {"{\"credHelpers\": {\"other:1\": \"broken\"}, \"credsStore\": \"fake\"}", "reg:5000", "hu",
       "hs"},
      // A store without the host: the auths entry.
      {"{\"credsStore\": \"fake\", \"auths\": {\"other:1\": {" + basic + "}}}", "other:1", "du",
       "dp"},
      // Failures warn, name the helper and the host, and give nothing.
      {"{\"credsStore\": \"broken\", \"auths\": {\"reg:5000\": {" + basic + "}}}", "reg:5000", "",
       "",
       "WARN Credential helper [docker-credential-broken] for registry [reg:5000]: "
       "docker-credential-broken failed with exit status 3; going on without credentials"},
      {"{\"credsStore\": \"garbled\"}", "reg:5000", "", "",
       "WARN Credential helper [docker-credential-garbled] for registry [reg:5000]: "
       "docker-credential-garbled printed no credentials record; going on without credentials"},
      {"{\"credsStore\": \"absent\"}", "reg:5000", "", "",
       "WARN Credential helper [docker-credential-absent] for registry [reg:5000]: "
       "docker-credential-absent is not found on PATH; going on without credentials"},
      {"{\"credsStore\": \"../bin/docker-credential-fake\"}", "reg:5000", "", "",
       "WARN Credential helper [docker-credential-../bin/docker-credential-fake] for registry "
       "[reg:5000]: the credential helper name [../bin/docker-credential-fake] is not a plain "
       "name; going on without credentials"},
      {"{\"credsStore\": \"lingering\"}", "reg:5000", "", "",
       "WARN Credential helper [docker-credential-lingering] for registry [reg:5000]: "
       "docker-credential-lingering did not answer within 5000 ms; going on without "
       "credentials"},
      {"not json", "reg:5000", "", "",
       "WARN The engine client's settings <home>/.docker/config.json cannot be read as JSON; "
       "going on without them"},
      // A name that would forge a log line, or reach the terminal as an
      // escape sequence, is quoted wherever it shows.
      {R"({"credsStore": "evil\n[Dec 18 00:00:00] ERRO forged\u001b[2J"})", "reg:5000", "", "",
       R"(WARN Credential helper ["docker-credential-evil\n[Dec 18 00:00:00] ERRO forged\x1b[2J"])"
       R"( for registry [reg:5000]: "the credential helper name [evil\n[Dec 18 00:00:00] ERRO )"
       R"(forged\x1b[2J] is not a plain name"; going on without credentials)"},
  };
  for (const Case& c : cases) {
    std::ofstream(home_ + "/.docker/config.json") << c.config;
    LogCapture log(0);
    Credentials out;
    ASSERT_TRUE(Lookup(c.server, &out).ok()) << c.config;
    const bool found = *c.user != '\0' || *c.password != '\0';
    EXPECT_EQ(out.found, found) << c.config << " " << c.server;
    EXPECT_EQ(out.auth.username, c.user) << c.config;
    EXPECT_EQ(out.auth.password.empty() ? out.auth.identitytoken : out.auth.password, c.password)
        << c.config;
    if (found) {
      EXPECT_EQ(out.auth.serveraddress,
                c.server.empty() ? "https://index.docker.io/v1/" : c.server);
    }
    std::string warning = c.warning;
    size_t at = warning.find("<home>");
    if (at != std::string::npos) warning.replace(at, 6, home_);
    EXPECT_EQ(log.lines(),
              warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning})
        << c.config;
  }
  // An interruption while a helper is asked ends the lookup at once, with
  // no warning; the helper is gone.
  helper("hanging", "exec sleep 600\n");
  std::ofstream(home_ + "/.docker/config.json") << "{\"credsStore\": \"hanging\"}";
  {
    LogCapture log(0);
    RequestInterrupt();
    Credentials out;
    Status s = Lookup("reg:5000", &out);
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
    EXPECT_FALSE(out.found);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  // The hint names an entry of the engine client's settings for the same
  // host spelt otherwise, and never the secret.
  std::ofstream(home_ + "/.docker/config.json")
      << "{\"auths\": {\"localhost:5000\": {" + basic + "}}}";
  {
    FakeEnv env(env_);
    std::string hint = LookupHintWith("127.0.0.1:5000", env);
    EXPECT_NE(hint.find("there are some for [localhost:5000]"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("ZHU6"), std::string::npos) << hint;
  }
  // Quillbeck's own places come first; DOCKER_CONFIG names another folder.
  std::ofstream(home_ + "/.docker/config.json") << "{\"auths\": {\"reg:5000\": {" + basic + "}}}";
  env_["QUILLBECK_AUTH"] = "https://own:1@reg:5000";
  Credentials out;
  ASSERT_TRUE(Lookup("reg:5000", &out).ok());
  EXPECT_EQ(out.auth.username, "own");
  env_.erase("QUILLBECK_AUTH");
  env_["DOCKER_CONFIG"] = home_ + "/elsewhere";
  ASSERT_TRUE(Lookup("reg:5000", &out).ok());
  EXPECT_FALSE(out.found);
}

// Either settings file may be something other than a regular file (a
// directory, as `docker run -v` makes of a missing file, or a named pipe,
// which must never be opened for reading and block), or far too large. Each
// is a warning and no credentials from that place; quillbeck's own file too
// large is an error naming it. Nothing blocks, nothing ends the process.
TEST_F(LookupTest, SettingsFilesThatAreNotFilesOrTooLarge) {
  enum Kind { kDirectory, kFifo, kHuge };
  const std::string own = home_ + "/.quillbeck";
  const std::string docker = home_ + "/.docker/config.json";
  mkdir((home_ + "/.docker").c_str(), 0755);
  struct Case {
    std::string path;
    Kind kind;
    const char* warning;  // "" none
    const char* error;    // "" none
  } cases[] = {
      {own, kDirectory, "cannot be read: it is a directory; going on without it", ""},
      {own, kFifo, "cannot be read: it is not a regular file; going on without it", ""},
      {own, kHuge, "", "cannot be read: it is larger than 16 MiB"},
      {docker, kDirectory, "cannot be read: it is a directory; going on without them", ""},
      {docker, kFifo, "cannot be read: it is not a regular file; going on without them", ""},
      {docker, kHuge, "cannot be read: it is larger than 16 MiB; going on without them", ""},
  };
  for (const Case& c : cases) {
    switch (c.kind) {
      case kDirectory:
        ASSERT_EQ(mkdir(c.path.c_str(), 0755), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
        break;
      case kHuge: {
        std::ofstream f(c.path);
        f << "{\"auths\": [\"" << std::string(17 << 20, 'x') << "\"]}";
        break;
      }
    }
    LogCapture log(0);
    Credentials out;
    Status s = Lookup("reg:5000", &out);
    FakeEnv env(env_);
    std::string hint = LookupHintWith("reg:5000", env);
    EXPECT_FALSE(out.found) << c.path;
    if (*c.error != '\0') {
      EXPECT_NE(s.message().find(c.path + " " + c.error), std::string::npos) << s.message();
    } else {
      EXPECT_TRUE(s.ok()) << c.path << ": " << s.message();
    }
    if (*c.warning != '\0') {
      ASSERT_EQ(log.lines().size(), 1u) << c.path;
      EXPECT_NE(log.lines()[0].find(c.path + " " + c.warning), std::string::npos) << log.lines()[0];
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{}) << c.path;
    }
    std::filesystem::remove_all(c.path);
  }
}

// The depth of nesting is found by a scan of the text, whatever else is in
// it; brackets in strings do not count.
TEST(JsonNestsDeeperThanTest, Depths) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"{}", 0, true},
      {"{}", 1, false},
      {"[[[]]]", 2, true},
      {"[[[]]]", 3, false},
      {R"(["[[[[", {"a": "]]]\"[["}])", 2, false},
      {R"({"a": "\\"}, [[[]]])", 2, true},
      {std::string(300000, '[') + "x", 64, true},
      {"]]]]][[", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestsDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
  }
}

TEST(SameHostSpeltOtherwiseTest, Spellings) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"localhost:5000", "127.0.0.1:5000", true},
      {"[::1]:5000", "localhost:5000", true},
      {"Reg.Example.com", "reg.example.com", true},
      {"localhost:5000", "localhost:5000", false},  // the same spelling
      {"localhost:5000", "127.0.0.1:5001", false},
      {"localhost", "127.0.0.1:5000", false},
      {"reg.example.com", "reg.example.org", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameHostSpeltOtherwise(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(SameHostSpeltOtherwise(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qbk
