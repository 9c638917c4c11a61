/*
 * Compares the JSON made from Config and HostConfig with exact text, which fixes key order as well
 * as values. Settings given on the Config have to turn up inside HostConfig, unless the HostConfig
 * has its own value for them.
 */
#include "engine/container_config.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

TEST(ContainerConfigTest, LegacySettingsMoveToTheHostConfiguration) {
  Config c;
  c.Image = "img";
  // Shifting by 20 gives bytes from mebibytes: 64 << 20 is the 67108864 expected below.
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

// Memory shows the rule for numbers, Dns for lists: the host's list replaces the container's
// entirely.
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
    // The older key must not remain beside CpusetCpus, even when it supplied the value, as in the
    // second row.
    EXPECT_FALSE(host.contains("Cpuset")) << host.dump();
    EXPECT_EQ(host.value("CpusetCpus", ""), k.want) << host.dump();
  }
}

// Calls ConfigToJson directly, so no HostConfig key appears in the result.
TEST(ContainerConfigTest, CommandAbsentOrEmpty) {
  Config c;
  c.Cmd = StringList{};
  c.Entrypoint = StringList{"sh"};
  EXPECT_EQ(ConfigToJson(c).dump(), R"({"Cmd":[],"Entrypoint":["sh"]})");
}

}  // namespace
}  // namespace qbk
