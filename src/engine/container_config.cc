#include "engine/container_config.h"

namespace qbk {
namespace {

using Json = nlohmann::ordered_json;

void Put(Json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}
void Put(Json& j, const char* name, int64_t v) {
  if (v != 0) j[name] = v;
}
void Put(Json& j, const char* name, bool v) {
  if (v) j[name] = true;
}
void Put(Json& j, const char* name, const StringList& v) {
  if (!v.empty()) j[name] = v;
}
void Put(Json& j, const char* name, const std::set<std::string>& v) {
  if (v.empty()) return;
  Json members = Json::object();
  for (const std::string& entry : v) members[entry] = Json::object();
  j[name] = std::move(members);
}
void Put(Json& j, const char* name, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[name] = v;
}
// Always written: null when absent.
void PutAlways(Json& j, const char* name, const std::optional<StringList>& v) {
  j[name] = v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json ConfigToJson(const Config& c) {
  Json j = Json::object();
  Put(j, "Hostname", c.Hostname);
  Put(j, "Domainname", c.Domainname);
  Put(j, "User", c.User);
  Put(j, "Memory", c.Memory);
  Put(j, "MemorySwap", c.MemorySwap);
  Put(j, "MemoryReservation", c.MemoryReservation);
  Put(j, "KernelMemory", c.KernelMemory);
  Put(j, "CpuShares", c.CpuShares);
  Put(j, "Cpuset", c.Cpuset);
  Put(j, "AttachStdin", c.AttachStdin);
  Put(j, "AttachStdout", c.AttachStdout);
  Put(j, "AttachStderr", c.AttachStderr);
  Put(j, "PortSpecs", c.PortSpecs);
  Put(j, "ExposedPorts", c.ExposedPorts);
  Put(j, "StopSignal", c.StopSignal);
  Put(j, "Tty", c.Tty);
  Put(j, "OpenStdin", c.OpenStdin);
  Put(j, "StdinOnce", c.StdinOnce);
  Put(j, "Env", c.Env);
  PutAlways(j, "Cmd", c.Cmd);
  Put(j, "Dns", c.Dns);
  Put(j, "Image", c.Image);
  Put(j, "Volumes", c.Volumes);
  Put(j, "VolumeDriver", c.VolumeDriver);
  Put(j, "VolumesFrom", c.VolumesFrom);
  Put(j, "WorkingDir", c.WorkingDir);
  Put(j, "MacAddress", c.MacAddress);
  PutAlways(j, "Entrypoint", c.Entrypoint);
  Put(j, "NetworkDisabled", c.NetworkDisabled);
  Put(j, "SecurityOpts", c.SecurityOpts);
  Put(j, "OnBuild", c.OnBuild);
  Put(j, "Labels", c.Labels);
  return j;
}

Json HostConfigToJson(const HostConfig& h) {
  Json j = Json::object();
  Put(j, "Binds", h.Binds);
  Put(j, "CapAdd", h.CapAdd);
  Put(j, "CapDrop", h.CapDrop);
  Put(j, "GroupAdd", h.GroupAdd);
  Put(j, "ContainerIDFile", h.ContainerIDFile);
  Put(j, "Privileged", h.Privileged);
  Put(j, "Links", h.Links);
  Put(j, "PublishAllPorts", h.PublishAllPorts);
  Put(j, "Dns", h.Dns);
  Put(j, "DnsOptions", h.DnsOptions);
  Put(j, "DnsSearch", h.DnsSearch);
  Put(j, "ExtraHosts", h.ExtraHosts);
  Put(j, "VolumesFrom", h.VolumesFrom);
  Put(j, "NetworkMode", h.NetworkMode);
  Put(j, "IpcMode", h.IpcMode);
  Put(j, "PidMode", h.PidMode);
  Put(j, "UTSMode", h.UTSMode);
  Put(j, "UsernsMode", h.UsernsMode);
  Put(j, "ReadonlyRootfs", h.ReadonlyRootfs);
  Put(j, "SecurityOpt", h.SecurityOpt);
  Put(j, "CgroupParent", h.CgroupParent);
  Put(j, "Memory", h.Memory);
  Put(j, "MemorySwap", h.MemorySwap);
  Put(j, "MemoryReservation", h.MemoryReservation);
  Put(j, "MemorySwappiness", h.MemorySwappiness);
  Put(j, "OomKillDisable", h.OomKillDisable);
  Put(j, "OomScoreAdj", h.OomScoreAdj);
  Put(j, "PidsLimit", h.PidsLimit);
  Put(j, "ShmSize", h.ShmSize);
  Put(j, "CpuShares", h.CpuShares);
  Put(j, "Cpuset", h.Cpuset);
  Put(j, "CpusetCpus", h.CpusetCpus);
  Put(j, "CpusetMems", h.CpusetMems);
  Put(j, "CpuQuota", h.CpuQuota);
  Put(j, "CpuPeriod", h.CpuPeriod);
  Put(j, "BlkioWeight", h.BlkioWeight);
  Put(j, "VolumeDriver", h.VolumeDriver);
  return j;
}

Json CreateContainerJson(const Config& config, const HostConfig& host) {
  Config c = config;
  HostConfig h = host;
  int64_t kernel_memory = 0;
  if (h.Memory == 0) h.Memory = c.Memory;
  if (h.MemorySwap == 0) h.MemorySwap = c.MemorySwap;
  if (h.MemoryReservation == 0) h.MemoryReservation = c.MemoryReservation;
  if (h.CpuShares == 0) h.CpuShares = c.CpuShares;
  if (h.CpusetCpus.empty()) h.CpusetCpus = c.Cpuset;
  if (h.Dns.empty()) h.Dns = c.Dns;
  if (h.VolumesFrom.empty() && !c.VolumesFrom.empty()) h.VolumesFrom = {c.VolumesFrom};
  if (h.VolumeDriver.empty()) h.VolumeDriver = c.VolumeDriver;
  if (h.SecurityOpt.empty()) h.SecurityOpt = c.SecurityOpts;
  kernel_memory = c.KernelMemory;
  c.Memory = c.MemorySwap = c.MemoryReservation = c.CpuShares = c.KernelMemory = 0;
  c.Cpuset.clear();
  c.Dns.clear();
  c.VolumesFrom.clear();
  c.VolumeDriver.clear();
  c.SecurityOpts.clear();

  Json body = ConfigToJson(c);
  Json host_json = HostConfigToJson(h);
  // Read by engines of API 1.41 only; later ones ignore it.
  if (kernel_memory != 0) host_json["KernelMemory"] = kernel_memory;
  body["HostConfig"] = std::move(host_json);
  return body;
}

}  // namespace qbk
