#include "steps/remote_wrap.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/records_json.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
const char kToolImage[] = "quillbeck/tool:latest";

std::string EncodeWrapTask(const asImage& step) {
  WrapTask task;
  task.SourceDir = step.SourceDir;
  task.TargetDir = step.TargetDir;
  task.ParentImage = step.ParentImage;
  task.NewRepositoryName = step.NewRepositoryName;
  task.Config = step.Config;
  task.ForbidRemoteRetry = step.ForbidRemoteRetry;
  task.Owner = step.Owner;
  return EncodeWrapTask(task);
}

Status DecodeWrapStep(const std::string& text, std::unique_ptr<asImage>* out) {
  WrapTask task;
  Status s = DecodeWrapTask(text, &task);
  if (!s.ok()) return s;
  auto step = std::make_unique<asImage>();
  step->SourceDir = std::move(task.SourceDir);
  step->TargetDir = std::move(task.TargetDir);
  step->ParentImage = std::move(task.ParentImage);
  step->NewRepositoryName = std::move(task.NewRepositoryName);
  step->Config = std::move(task.Config);
  step->ForbidRemoteRetry = task.ForbidRemoteRetry;
  step->Owner = std::move(task.Owner);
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
