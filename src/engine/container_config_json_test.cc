/*
 * Pins down how a Config and a HostConfig become the JSON body of a container creation, and how a
 * Config alone becomes a list of Dockerfile instructions for a commit or an import. Results are
 * mostly compared as whole dumps or whole lists, so a change in key order, quoting or line order
 * fails just as a wrong value does. Only the field table test also reads the JSON back into a
 * record. Tests with a local case table print the case's name or its JSON on failure.
 */
#include "engine/container_config_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace qbk {
namespace {

// Image stays at the top level while the resource, DNS and volume settings land inside HostConfig,
// next to the Binds already there. Shapes change on the way: the single VolumesFrom string becomes
// a one-element array, and SecurityOpts is written as SecurityOpt. Cmd and Entrypoint, left unset,
// are written as null rather than left out.
TEST(ContainerConfigTest, LegacySettingsMoveToTheHostConfiguration) {
  Config c;
  c.Image = "img";
  c.Memory = 64 << 20;
  c.CpuShares = 512;
  c.Cpuset = "0";
  c.Dns = {"10.0.0.1"};
  c.VolumesFrom = "data";
  c.VolumeDriver = "local";
  c.SecurityOpts = {"no-new-privileges"};
  c.KernelMemory = 8 << 20;
  HostConfig h;
  h.Binds = {"/a:/b"};
  EXPECT_EQ(CreateContainerJson(c, h).dump(),
            R"({"Cmd":null,"Image":"img","Entrypoint":null,"HostConfig":{"Binds":["/a:/b"],)"
            R"("Dns":["10.0.0.1"],"VolumesFrom":["data"],"SecurityOpt":["no-new-privileges"],)"
            R"("Memory":67108864,"CpuShares":512,"CpusetCpus":"0","VolumeDriver":"local",)"
            R"("KernelMemory":8388608}})");
}

TEST(ContainerConfigTest, TheHostConfigurationWins) {
  Config c;
  c.Memory = 1;
  c.Dns = {"1.1.1.1"};
  HostConfig h;
  h.Memory = 2;
  h.Dns = {"2.2.2.2"};
  EXPECT_EQ(CreateContainerJson(c, h).dump(),
            R"({"Cmd":null,"Entrypoint":null,"HostConfig":{"Dns":["2.2.2.2"],"Memory":2}})");
}

// Three sources feed one key, in the order host CpusetCpus, host Cpuset, container Cpuset; the
// first that is not empty is used. With "", "2" and "3" the result is "2".
TEST(ContainerConfigTest, CpusetGoesToCpusetCpus) {
  struct Case {
    const char* host_cpusetcpus;
    const char* host_cpuset;
    const char* container_cpuset;
    const char* want;  // CpusetCpus, "" for none
  } cases[] = {
      {"1", "2", "3", "1"}, {"", "2", "3", "2"}, {"", "", "3", "3"},
      {"", "2", "", "2"},   {"", "", "", ""},
  };
  for (const Case& k : cases) {
    Config c;
    c.Cpuset = k.container_cpuset;
    HostConfig h;
    h.CpusetCpus = k.host_cpusetcpus;
    h.Cpuset = k.host_cpuset;
    nlohmann::ordered_json host = CreateContainerJson(c, h)["HostConfig"];
    EXPECT_FALSE(host.contains("Cpuset")) << host.dump();
    // A missing key reads as "" here. value() throws on anything but an object, so HostConfig must
    // be an object even in the row where nothing is set.
    EXPECT_EQ(host.value("CpusetCpus", ""), k.want) << host.dump();
  }
}

// An optional that holds an empty list is distinct from an unset one: it is written as [], not
// null.
TEST(ContainerConfigTest, CommandAbsentOrEmpty) {
  Config c;
  c.Cmd = StringList{};
  c.Entrypoint = StringList{"sh"};
  EXPECT_EQ(ConfigToJson(c).dump(), R"({"Cmd":[],"Entrypoint":["sh"]})");
}

TEST(ContainerConfigTest, CommitChanges) {
  using Lines = std::vector<std::string>;
  Config full;
  // PATHLESS has no '=', so no ENV line is expected for it, while the dollar sign, backslash and
  // quotes of B pass through unescaped.
  full.Env = {"A=1", "PATHLESS", "B=$x \\y \"q\""};
  full.Labels = {{"team", "b"}, {"app", "a b"}};
  full.ExposedPorts = {"80/tcp", "53/udp"};
  full.Volumes = {"/data"};
  full.WorkingDir = "/srv";
  full.User = "nobody";
  full.StopSignal = "SIGINT";
  full.OnBuild = {"RUN true"};
  full.Entrypoint = StringList{"/bin/busybox"};
  full.Cmd = StringList{"sh", "-c", "echo \"hi\""};
  // Setting just one of the two must also emit an empty list for the other, or the container's own
  // value would end up in the image. With neither set, no line is written.
  Config entrypoint_only;
  entrypoint_only.Entrypoint = StringList{"/app"};
  Config cmd_only;
  cmd_only.Cmd = StringList{"run"};
  Config empty_lists;
  empty_lists.Cmd = StringList{};
  empty_lists.Entrypoint = StringList{};
  struct Case {
    const char* name;
    Config config;
    Lines changes;
  } cases[] = {
      {"nothing", Config(), {}},
      {"everything",
       full,
       {"ENV A=1", "ENV B=$x \\y \"q\"", "LABEL app=a b", "LABEL team=b", "EXPOSE 53/udp",
        "EXPOSE 80/tcp", "VOLUME [\"/data\"]", "WORKDIR /srv", "USER nobody", "STOPSIGNAL SIGINT",
        "ONBUILD RUN true", "ENTRYPOINT [\"/bin/busybox\"]",
        "CMD [\"sh\",\"-c\",\"echo \\\"hi\\\"\"]"}},
      {"an entrypoint drops the container's command",
       entrypoint_only,
       {"ENTRYPOINT [\"/app\"]", "CMD []"}},
      {"a command drops the container's entrypoint", cmd_only, {"ENTRYPOINT []", "CMD [\"run\"]"}},
      {"empty lists given clear both", empty_lists, {"ENTRYPOINT []", "CMD []"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CommitChanges(c.config), c.changes) << c.name;
}

}  // namespace
}  // namespace qbk

namespace qbk {
namespace {

// Every field of the table crosses JSON both ways: set alone, it is
// written under its name and read back into the same record.
TEST(ConfigFieldsTest, EveryFieldRoundTrips) {
  for (const Field<Config>& f : ConfigFields()) {
    Config c;
    // The member pointer's type picks the sample value at compile time. The samples differ from
    // the defaults, because a field left at its default may be omitted from the JSON.
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(c.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            c.*member = "x";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            c.*member = 7;
          } else if constexpr (std::is_same_v<T, bool>) {
            c.*member = true;
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            c.*member = {{"k", "v"}};
          } else if constexpr (std::is_same_v<T, std::optional<StringList>>) {
            c.*member = StringList{"a", "b"};
          } else {
            c.*member = T{"a", "b"};
          }
        },
        f.member);
    nlohmann::ordered_json j = ConfigToJson(c);
    EXPECT_TRUE(j.contains(f.name)) << f.name << ": " << j.dump();
    Config back;
    ASSERT_TRUE(ConfigFromJson(nlohmann::json::parse(j.dump()), &back).ok()) << f.name;
    // Comparing whole records also catches a value that was read back into a different field.
    EXPECT_EQ(back, c) << f.name;
  }
}

// For Docker every value is escaped as a Dockerfile reads it; Podman takes
// the instructions of a commit.
TEST(ContainerConfigTest, ImportChanges) {
  using Lines = std::vector<std::string>;
  Config c;
  c.Env = {"A=1", "B=$x \\y \"q\" 'r'\tz"};
  c.Labels = {{"app", "a b"}};
  c.Volumes = {"/my data"};
  c.WorkingDir = "/srv $HOME";
  c.User = "1000:1000";
  c.Cmd = StringList{"sh", "-c", "echo $x"};
  EXPECT_EQ(ImportChanges(c, /*as_dockerfile=*/false), CommitChanges(c));
  // VOLUME is escaped twice: the space first gets a backslash, then JSON quoting doubles that
  // backslash. The arguments of CMD get JSON quoting only, so $x stays as it is. ENTRYPOINT []
  // appears because only Cmd is set.
  EXPECT_EQ(ImportChanges(c, /*as_dockerfile=*/true),
            (Lines{"ENV A=1",
                   R"(ENV B=\$x\ \\y\ \"q\"\ \'r\')"
                   "\\\tz",
                   R"(LABEL app=a\ b)", R"(VOLUME ["/my\\ data"])", R"(WORKDIR /srv\ \$HOME)",
                   "USER 1000:1000", "ENTRYPOINT []", R"(CMD ["sh","-c","echo $x"])"}));
}

// Tells whether import instructions can express a whole Config. A stop signal and build triggers
// are refused here although CommitChanges writes lines for both. "EMPTY=" passes because it has an
// '=', unlike PATHLESS.
TEST(ContainerConfigTest, ChangesCarry) {
  struct Case {
    const char* name;
    std::function<void(Config*)> set;
    bool carried;
  } cases[] = {
      {"nothing", [](Config*) {}, true},
      {"what the instructions set",
       [](Config* c) {
         c->Env = {"A=1", "EMPTY="};
         c->Labels = {{"org.opencontainers.image.title", "app one"}};
         c->ExposedPorts = {"80/tcp"};
         c->Volumes = {"/data"};
         c->WorkingDir = "/srv";
         c->User = "app";
         c->Entrypoint = StringList{};
         c->Cmd = StringList{"/app"};
       },
       true},
      {"a host name", [](Config* c) { c->Hostname = "h"; }, false},
      {"a stop signal", [](Config* c) { c->StopSignal = "SIGINT"; }, false},
      {"a terminal", [](Config* c) { c->Tty = true; }, false},
      {"build triggers", [](Config* c) { c->OnBuild = {"RUN true"}; }, false},
      {"a memory limit", [](Config* c) { c->Memory = 1; }, false},
      {"a variable without a value", [](Config* c) { c->Env = {"PATHLESS"}; }, false},
      {"a variable's name with a space", [](Config* c) { c->Env = {"A B=1"}; }, false},
      {"a variable twice",
       [](Config* c) {
         c->Env = {"A=1", "A=2"};
       },
       false},
      {"a label's key with a quote",
       [](Config* c) {
         c->Labels = {{"a\"", "1"}};
       },
       false},
      {"a value with a line break",
       [](Config* c) {
         c->Labels = {{"a", "1\n2"}};
       },
       false},
      {"a working directory with a line break", [](Config* c) { c->WorkingDir = "/a\r"; }, false},
  };
  for (const Case& c : cases) {
    Config config;
    c.set(&config);
    EXPECT_EQ(ChangesCarry(config), c.carried) << c.name;
  }
}

}  // namespace
}  // namespace qbk
