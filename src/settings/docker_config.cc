#include "settings/docker_config.h"

#include <cctype>
#include <optional>
#include <string>
#include <unordered_map>

#include "log/qlog.h"
#include "script/lua_helpers.h"
#include "settings/lua_values.h"

namespace qbk {
namespace {

template <typename Record>
using Setter = void (*)(lua_State* L, const char* key, Record& r);

#define QBK_SET(name, field, check)                                               \
  {                                                                               \
    name, [](lua_State* L, const char* key, auto& r) { r.field = check(L, key); } \
  }

// A command or entry point: an empty list leaves it absent, sent as null.
std::optional<StringList> checkCommand(lua_State* L, const char* key) {
  StringList list = checkStringArray(L, key);
  if (list.empty()) return std::nullopt;
  return list;
}

const std::unordered_map<std::string, Setter<Config>>& ConfigSetters() {
  static const std::unordered_map<std::string, Setter<Config>> kSetters = {
      QBK_SET("hostname", Hostname, checkString),
      QBK_SET("domainname", Domainname, checkString),
      QBK_SET("user", User, checkString),
      QBK_SET("memory", Memory, checkInteger),
      QBK_SET("memoryswap", MemorySwap, checkInteger),
      QBK_SET("memoryreservation", MemoryReservation, checkInteger),
      QBK_SET("kernelmemory", KernelMemory, checkInteger),
      QBK_SET("cpushares", CpuShares, checkInteger),
      QBK_SET("cpuset", Cpuset, checkString),
      QBK_SET("attachstdin", AttachStdin, checkBoolean),
      QBK_SET("attachstdout", AttachStdout, checkBoolean),
      QBK_SET("attachstderr", AttachStderr, checkBoolean),
      QBK_SET("portspecs", PortSpecs, checkStringArray),
      QBK_SET("exposedports", ExposedPorts, parseExposedPorts),
      QBK_SET("ports", ExposedPorts, parseExposedPorts),
      QBK_SET("expose", ExposedPorts, parseExposedPorts),
      QBK_SET("stopsignal", StopSignal, checkString),
      QBK_SET("tty", Tty, checkBoolean),
      QBK_SET("openstdin", OpenStdin, checkBoolean),
      QBK_SET("stdinonce", StdinOnce, checkBoolean),
      QBK_SET("env", Env, checkStringArray),
      QBK_SET("cmd", Cmd, checkCommand),
      QBK_SET("dns", Dns, checkStringArray),
      QBK_SET("image", Image, checkString),
      QBK_SET("volumes", Volumes, checkStringSet),
      QBK_SET("volumedriver", VolumeDriver, checkString),
      QBK_SET("volumesfrom", VolumesFrom, checkString),
      QBK_SET("workingdir", WorkingDir, checkString),
      QBK_SET("macaddress", MacAddress, checkString),
      QBK_SET("entrypoint", Entrypoint, checkCommand),
      QBK_SET("networkdisabled", NetworkDisabled, checkBoolean),
      QBK_SET("securityopts", SecurityOpts, checkStringArray),
      QBK_SET("onbuild", OnBuild, checkStringArray),
      QBK_SET("labels", Labels, checkStringMap),
  };
  return kSetters;
}

const std::unordered_map<std::string, Setter<HostConfig>>& HostConfigSetters() {
  static const std::unordered_map<std::string, Setter<HostConfig>> kSetters = {
      QBK_SET("binds", Binds, checkStringArray),
      QBK_SET("capadd", CapAdd, checkStringArray),
      QBK_SET("capdrop", CapDrop, checkStringArray),
      QBK_SET("groupadd", GroupAdd, checkStringArray),
      QBK_SET("containeridfile", ContainerIDFile, checkString),
      QBK_SET("privileged", Privileged, checkBoolean),
      QBK_SET("links", Links, checkStringArray),
      QBK_SET("publishallports", PublishAllPorts, checkBoolean),
      QBK_SET("dns", Dns, checkStringArray),
      QBK_SET("dnsoptions", DnsOptions, checkStringArray),
      QBK_SET("dnssearch", DnsSearch, checkStringArray),
      QBK_SET("extrahosts", ExtraHosts, checkStringArray),
      QBK_SET("volumesfrom", VolumesFrom, checkStringArray),
      QBK_SET("networkmode", NetworkMode, checkString),
      QBK_SET("ipcmode", IpcMode, checkString),
      QBK_SET("pidmode", PidMode, checkString),
      QBK_SET("utsmode", UTSMode, checkString),
      QBK_SET("readonlyrootfs", ReadonlyRootfs, checkBoolean),
      QBK_SET("securityopt", SecurityOpt, checkStringArray),
      QBK_SET("cgroupparent", CgroupParent, checkString),
      QBK_SET("memory", Memory, checkInteger),
      QBK_SET("memoryswap", MemorySwap, checkInteger),
      QBK_SET("memoryswappiness", MemorySwappiness, checkInteger),
      QBK_SET("oomkilldisable", OomKillDisable, checkBoolean),
      QBK_SET("cpushares", CpuShares, checkInteger),
      QBK_SET("cpuset", Cpuset, checkString),
      QBK_SET("cpusetcpus", CpusetCpus, checkString),
      QBK_SET("cpusetmems", CpusetMems, checkString),
      QBK_SET("cpuquota", CpuQuota, checkInteger),
      QBK_SET("cpuperiod", CpuPeriod, checkInteger),
      QBK_SET("blkioweight", BlkioWeight, checkInteger),
      QBK_SET("volumedriver", VolumeDriver, checkString),
  };
  return kSetters;
}

#undef QBK_SET

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename Record>
void ApplyTable(lua_State* L, const std::unordered_map<std::string, Setter<Record>>& setters,
                Record& record) {
  int table = TopArg(L);
  luaL_checktype(L, table, LUA_TTABLE);
  ForEachPair(L, table, "config", [&](const std::string& key) {
    auto it = setters.find(Lower(key));
    if (it == setters.end()) {
      Warn.Logf("Unrecognized setting [%s] in config, ignoring", key.c_str());
      return;
    }
    it->second(L, key.c_str(), record);
  });
}

}  // namespace

Config ParseImageConfigFromLuaTable(lua_State* L) {
  Config config;
  ApplyTable(L, ConfigSetters(), config);
  return config;
}

HostConfig ParseHostConfigFromLuaTable(lua_State* L, const HostConfig& host) {
  HostConfig updated = host;
  ApplyTable(L, HostConfigSetters(), updated);
  return updated;
}

}  // namespace qbk
