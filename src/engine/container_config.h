// The engine's records for creating a container: the container
// configuration (`Config`) and the host configuration (`HostConfig`), with
// the engine API's field names. Plain values; their JSON form is in
// container_config_json.h.
#ifndef QUILLBECK_ENGINE_CONTAINER_CONFIG_H_
#define QUILLBECK_ENGINE_CONTAINER_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qbk {

using StringList = std::vector<std::string>;

struct Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  int64_t Memory = 0;
  int64_t MemorySwap = 0;
  int64_t MemoryReservation = 0;
  int64_t KernelMemory = 0;
  int64_t CpuShares = 0;
  std::string Cpuset;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  StringList PortSpecs;
  std::set<std::string> ExposedPorts;  // "80/tcp"
  std::string StopSignal;
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  StringList Env;
  // Absent: sent as null (the image's command is inherited). Present and
  // empty: sent as [].
  std::optional<StringList> Cmd;
  StringList Dns;
  std::string Image;
  std::set<std::string> Volumes;
  std::string VolumeDriver;
  std::string VolumesFrom;
  std::string WorkingDir;
  std::string MacAddress;
  std::optional<StringList> Entrypoint;  // as Cmd
  bool NetworkDisabled = false;
  StringList SecurityOpts;
  StringList OnBuild;
  std::map<std::string, std::string> Labels;

  bool operator==(const Config&) const = default;
};

// A mount of the host configuration; only bind mounts are made here.
struct Mount {
  std::string Type;  // "bind"
  std::string Source;
  std::string Target;

  bool operator==(const Mount&) const = default;
};

struct HostConfig {
  StringList Binds;
  // Unlike a bind, a bind mount whose source is missing is refused by the
  // engine instead of created empty.
  std::vector<Mount> Mounts;
  StringList CapAdd;
  StringList CapDrop;
  StringList GroupAdd;
  std::string ContainerIDFile;
  bool Privileged = false;
  StringList Links;
  bool PublishAllPorts = false;
  StringList Dns;
  StringList DnsOptions;
  StringList DnsSearch;
  StringList ExtraHosts;
  StringList VolumesFrom;
  std::string NetworkMode;
  std::string IpcMode;
  std::string PidMode;
  std::string UTSMode;
  bool ReadonlyRootfs = false;
  StringList SecurityOpt;
  std::string CgroupParent;
  int64_t Memory = 0;
  int64_t MemorySwap = 0;
  int64_t MemorySwappiness = 0;
  bool OomKillDisable = false;
  int64_t CpuShares = 0;
  std::string Cpuset;
  std::string CpusetCpus;
  std::string CpusetMems;
  int64_t CpuQuota = 0;
  int64_t CpuPeriod = 0;
  int64_t BlkioWeight = 0;
  std::string VolumeDriver;
  // Settings no control-file key sets; kept as they are given.
  std::string UsernsMode;
  int64_t MemoryReservation = 0;
  int64_t OomScoreAdj = 0;
  int64_t PidsLimit = 0;
  int64_t ShmSize = 0;

  bool operator==(const HostConfig&) const = default;
};

// One field of a record R: its name in the engine's API and where it lives
// in R, and whether a control file's settings table may set it (under the
// name in lower case). The lists below drive the records' JSON both ways
// (container_config_json.h) and the settings tables (settings/), so a field
// is added in one line.
template <typename R>
using FieldMember =
    std::variant<std::string R::*, int64_t R::*, bool R::*, StringList R::*,
                 std::set<std::string> R::*, std::map<std::string, std::string> R::*,
                 std::optional<StringList> R::*>;

template <typename R>
struct Field {
  const char* name;
  FieldMember<R> member;
  bool settable = true;
};

// The fields of Config, in the order of the engine's JSON.
const std::vector<Field<Config>>& ConfigFields();
// The fields of HostConfig, in the order of the engine's JSON, but for
// Mounts (records of their own), which that JSON writes right after Binds.
const std::vector<Field<HostConfig>>& HostConfigFields();

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_CONTAINER_CONFIG_H_
