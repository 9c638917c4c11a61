#include "engine/container_config.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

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

TEST(ContainerConfigTest, CommandAbsentOrEmpty) {
  Config c;
  c.Cmd = StringList{};
  c.Entrypoint = StringList{"sh"};
  EXPECT_EQ(ConfigToJson(c).dump(), R"({"Cmd":[],"Entrypoint":["sh"]})");
}

}  // namespace
}  // namespace qbk
