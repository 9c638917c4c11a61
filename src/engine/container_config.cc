/*
 * Ties the engine's JSON names to the members of Config and HostConfig through two tables of
 * member pointers. ConfigToJson, HostConfigToJson and ConfigFromJson walk these tables instead of
 * naming fields, so a member without an entry stays out of the JSON unless code adds it by hand,
 * as is done for Mounts. The order of entries sets the order of the keys written, since the writer
 * fills an ordered JSON object.
 */
#include "engine/container_config.h"

namespace qbk {

// The type of the member pointer picks how a field is written and read: Cmd and Entrypoint are
// optional lists and so appear as null when absent, while an empty User is left out.
const std::vector<Field<Config>>& ConfigFields() {
  // Built on the first call, so it is ready even for a caller that runs during static
  // initialization; the reference returned stays valid afterwards.
  static const std::vector<Field<Config>> kFields = {
      {"Hostname", &Config::Hostname},
      {"Domainname", &Config::Domainname},
      {"User", &Config::User},
      {"Memory", &Config::Memory},
      {"MemorySwap", &Config::MemorySwap},
      {"MemoryReservation", &Config::MemoryReservation},
      {"KernelMemory", &Config::KernelMemory},
      {"CpuShares", &Config::CpuShares},
      {"Cpuset", &Config::Cpuset},
      {"AttachStdin", &Config::AttachStdin},
      {"AttachStdout", &Config::AttachStdout},
      {"AttachStderr", &Config::AttachStderr},
      {"PortSpecs", &Config::PortSpecs},
      {"ExposedPorts", &Config::ExposedPorts},
      {"StopSignal", &Config::StopSignal},
      {"Tty", &Config::Tty},
      {"OpenStdin", &Config::OpenStdin},
      {"StdinOnce", &Config::StdinOnce},
      {"Env", &Config::Env},
      {"Cmd", &Config::Cmd},
      {"Dns", &Config::Dns},
      {"Image", &Config::Image},
      {"Volumes", &Config::Volumes},
      {"VolumeDriver", &Config::VolumeDriver},
      {"VolumesFrom", &Config::VolumesFrom},
      {"WorkingDir", &Config::WorkingDir},
      {"MacAddress", &Config::MacAddress},
      {"Entrypoint", &Config::Entrypoint},
      {"NetworkDisabled", &Config::NetworkDisabled},
      {"SecurityOpts", &Config::SecurityOpts},
      {"OnBuild", &Config::OnBuild},
      {"Labels", &Config::Labels},
  };
  return kFields;
}

// Renaming or dropping the Binds entry would also lose Mounts, which PutFields writes when it
// meets that name, even if Binds itself is empty.
const std::vector<Field<HostConfig>>& HostConfigFields() {
  // A third value of false clears settable but does not affect the JSON: a ShmSize of 64 is still
  // written as 64.
  static const std::vector<Field<HostConfig>> kFields = {
      {"Binds", &HostConfig::Binds},
      {"CapAdd", &HostConfig::CapAdd},
      {"CapDrop", &HostConfig::CapDrop},
      {"GroupAdd", &HostConfig::GroupAdd},
      {"ContainerIDFile", &HostConfig::ContainerIDFile},
      {"Privileged", &HostConfig::Privileged},
      {"Links", &HostConfig::Links},
      {"PublishAllPorts", &HostConfig::PublishAllPorts},
      {"Dns", &HostConfig::Dns},
      {"DnsOptions", &HostConfig::DnsOptions},
      {"DnsSearch", &HostConfig::DnsSearch},
      {"ExtraHosts", &HostConfig::ExtraHosts},
      {"VolumesFrom", &HostConfig::VolumesFrom},
      {"NetworkMode", &HostConfig::NetworkMode},
      {"IpcMode", &HostConfig::IpcMode},
      {"PidMode", &HostConfig::PidMode},
      {"UTSMode", &HostConfig::UTSMode},
      {"UsernsMode", &HostConfig::UsernsMode, false},
      {"ReadonlyRootfs", &HostConfig::ReadonlyRootfs},
      {"SecurityOpt", &HostConfig::SecurityOpt},
      {"CgroupParent", &HostConfig::CgroupParent},
      {"Memory", &HostConfig::Memory},
      {"MemorySwap", &HostConfig::MemorySwap},
      {"MemoryReservation", &HostConfig::MemoryReservation, false},
      {"MemorySwappiness", &HostConfig::MemorySwappiness},
      {"OomKillDisable", &HostConfig::OomKillDisable},
      {"OomScoreAdj", &HostConfig::OomScoreAdj, false},
      {"PidsLimit", &HostConfig::PidsLimit, false},
      {"ShmSize", &HostConfig::ShmSize, false},
      {"CpuShares", &HostConfig::CpuShares},
      {"Cpuset", &HostConfig::Cpuset},
      {"CpusetCpus", &HostConfig::CpusetCpus},
      {"CpusetMems", &HostConfig::CpusetMems},
      {"CpuQuota", &HostConfig::CpuQuota},
      {"CpuPeriod", &HostConfig::CpuPeriod},
      {"BlkioWeight", &HostConfig::BlkioWeight},
      {"VolumeDriver", &HostConfig::VolumeDriver},
  };
  return kFields;
}

}  // namespace qbk
