#include "steps/remote_wrap.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "engine/container_config_json.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

using Json = nlohmann::ordered_json;

Status Misfit(const char* key, const nlohmann::json& v, const char* want) {
  return Errorf("json: cannot unmarshal %s into field asImage.%s of type %s", JsonTypeName(v), key,
                want);
}

}  // namespace

const char kToolImage[] = "quillbeck/tool:latest";

std::string EncodeWrapTask(const asImage& step) {
  Json j = Json::object();
  j["SourceDir"] = step.SourceDir;
  j["TargetDir"] = step.TargetDir;
  j["ParentImage"] = step.ParentImage;
  j["NewRepositoryName"] = step.NewRepositoryName;
  j["Config"] = ConfigToJson(step.Config);
  j["ForbidRemoteRetry"] = step.ForbidRemoteRetry;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status DecodeWrapStep(const std::string& text, std::unique_ptr<asImage>* out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, and numbers too large for any type.
    return Status::Error(std::string("json: ") + e.what());
  }
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal %s into a value of type asImage", JsonTypeName(j));
  }
  auto step = std::make_unique<asImage>();
  struct {
    const char* key;
    std::string* field;
  } texts[] = {{"SourceDir", &step->SourceDir},
               {"TargetDir", &step->TargetDir},
               {"ParentImage", &step->ParentImage},
               {"NewRepositoryName", &step->NewRepositoryName}};
  for (const auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Misfit(t.key, *it, "string");
    *t.field = it->get<std::string>();
  }
  auto config = j.find("Config");
  if (config != j.end() && !config->is_null()) {
    Status s = ConfigFromJson(*config, &step->Config);
    if (!s.ok()) return s;
  }
  auto forbid = j.find("ForbidRemoteRetry");
  if (forbid != j.end() && !forbid->is_null()) {
    if (!forbid->is_boolean()) return Misfit("ForbidRemoteRetry", *forbid, "bool");
    step->ForbidRemoteRetry = forbid->get<bool>();
  }
  *out = std::move(step);
  return Status::OK();
}

executeImage forRemoteExecution(const asImage& step) {
  asImage inner = step;
  inner.SourceDir = "/source";
  executeImage run;
  run.Config.Image = kToolImage;
  run.Config.Cmd = StringList{"--wrap", EncodeWrapTask(inner)};
  run.HostConfig.Binds = {"/var/run/docker.sock:/sock", step.SourceDir + ":/source"};
  return run;
}

Status asImage::executeRemotelyIn(StepContext& context) const {
  asImage copy = *this;
  copy.ForbidRemoteRetry = true;
  executeImage run = forRemoteExecution(copy);
  // An engine on a socket of this host is reached, from the tool's
  // container, through that same socket; the default path may belong to
  // another engine or to none.
  const std::string& endpoint = context.client->Endpoint();
  if (endpoint.compare(0, 7, "unix://") == 0) {
    run.HostConfig.Binds[0] = endpoint.substr(7) + ":/sock";
  }
  // The engine would create a missing bind source as an empty directory on
  // its host, and the wrap would commit an empty image. A bind mount is
  // refused instead, with a message that names the source; it also takes a
  // path with a colon.
  std::string source;
  Status s = context.work_dir.Resolve(SourceDir, &source);
  if (!s.ok()) return s;
  s = context.work_dir.CheckRemoteRoot("The wrap source", SourceDir, source);
  if (!s.ok()) return s;
  // Podman makes a missing bind source even for a mount; an engine on this
  // host sees our files, so a missing source is refused here, as Docker
  // refuses it.
  struct stat st;
  if (endpoint.compare(0, 7, "unix://") == 0 && stat(source.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR)) {
    return Errorf("invalid mount config for type \"bind\": bind source path does not exist: %s",
                  source.c_str());
  }
  run.HostConfig.Binds.pop_back();  // the source goes as a mount
  run.HostConfig.Mounts.push_back(Mount{"bind", source, "/source"});
  return run.Take(context);
}

}  // namespace qbk
