// The engine's records for creating a container: the container
// configuration (`Config`) and the host configuration (`HostConfig`), with
// the engine API's field names, and their JSON form.
#ifndef QUILLBECK_ENGINE_CONTAINER_CONFIG_H_
#define QUILLBECK_ENGINE_CONTAINER_CONFIG_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/status.h"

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

// The JSON objects the engine takes. Empty and zero fields are left out,
// except Cmd and Entrypoint, which are always written (null when absent);
// sets become objects whose members map to empty objects.
nlohmann::ordered_json ConfigToJson(const Config& config);
nlohmann::ordered_json HostConfigToJson(const HostConfig& host);

// The image settings of `config` as instructions for a commit's "changes"
// parameter, for an engine that takes the image's settings from those and
// from the committed container rather than from the request's body
// (Podman). The instructions give the image what the body gives it on an
// engine that reads the body: the environment, labels, ports, volumes,
// working directory, user, stop signal and build triggers, and the
// entrypoint and command by the same rule (an entrypoint without a command
// drops the container's command; a command without an entrypoint drops the
// container's entrypoint; neither keeps both; an empty one given counts as
// given). Values are passed as they
// stand: that engine expands no variables and takes no escapes.
std::vector<std::string> CommitChanges(const Config& config);

// The name of a JSON value's type as error messages give it: "string",
// "number", "bool", "array", "object" or "null".
const char* JsonTypeName(const nlohmann::json& v);

// Reads a container configuration in the engine's JSON names (as
// ConfigToJson writes them) into *out. Unknown keys are ignored, missing
// and null ones stay empty. Fails with "json: cannot unmarshal ..." naming
// the key when a value does not fit its field's type.
Status ConfigFromJson(const nlohmann::json& j, Config* out);

// The body of a create-container request: the container configuration with
// the host configuration under "HostConfig". Settings that older API
// versions read from the container configuration (memory, CPU shares,
// cpuset, DNS, volumes-from, volume driver, security options) go into the
// host configuration where it does not set them itself, since current
// engines read them only there.
nlohmann::ordered_json CreateContainerJson(const Config& config, const HostConfig& host);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_CONTAINER_CONFIG_H_
