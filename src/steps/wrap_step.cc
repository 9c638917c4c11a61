#include "steps/wrap_step.h"

#include <memory>

#include "log/loggers.h"
#include "log/qlog.h"
#include "pack/packer.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "settings/docker_config.h"
#include "steps/docker_helpers.h"
#include "steps/run_step.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

constexpr char kCommitComment[] = "Created with Quillbeck";

int wrapInImage(lua_State* L);
int wrapAt(lua_State* L);
int wrapAs(lua_State* L);
int wrapWithConfig(lua_State* L);

// The wrap table: upper plus the four functions of the kind, each bound to
// the state.
int wrapTable(lua_State* L, wrapBuilderState state) {
  static const fm kWrapFunctions = {
      {"inImage", Guarded<wrapInImage>},
      {"as", Guarded<wrapAs>},
      {"at", Guarded<wrapAt>},
      {"withConfig", Guarded<wrapWithConfig>},
  };
  return ReturnUpperWith(L, kWrapFunctions, std::move(state));
}

// The topmost argument as text (a number becomes its text).
std::string TopString(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, TopArg(L), &len);
  return std::string(text, len);
}

int wrapInImage(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.ParentImage = TopString(L);
  return wrapTable(L, std::move(state));
}

int wrapAt(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.TargetDir = TopString(L);
  return wrapTable(L, std::move(state));
}

int wrapAs(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.NewRepositoryName = TopString(L);
  registerStep(L, std::make_unique<asImage>(state.step));
  return wrapTable(L, std::move(state));
}

int wrapWithConfig(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.Config = ParseImageConfigFromLuaTable(L);
  return wrapTable(L, std::move(state));
}

// The source directory as the local paths use it.
Status ResolveSource(const asImage& step, const Runtime& runtime, std::string* out) {
  if (!step.SourceDir.empty() && step.SourceDir[0] == '/') {
    *out = step.SourceDir;
    return Status::OK();
  }
  std::string work_dir;
  Status s = AbsoluteWorkDir(runtime, &work_dir);
  if (!s.ok()) return s;
  *out = JoinPath(work_dir, step.SourceDir);
  return Status::OK();
}

// The outcome of an engine call that read a packing stream: the packing
// error first, unless packing failed only because the call stopped reading
// early, in which case the call's own error says why.
Status PackedCallResult(PackingJob& job, const Status& call) {
  Status packed = job.Finish();
  if (!packed.ok() && !(job.ReaderWentAway() && !call.ok())) return packed;
  return call;
}

// Commits the container as NewRepositoryName with the step's Config, then
// removes it. The container stays when the commit fails.
Status CommitAndRemove(const asImage& step, EngineClient* client, const CreatedContainer& c) {
  std::string repo, tag;
  repoNameAndTagFrom(step.NewRepositoryName, &repo, &tag);
  std::string image_id;
  Status s = client->CommitContainer(c.ID, repo, tag, kCommitComment, "", step.Config, &image_id);
  if (!s.ok()) return s;
  Debug.Logf("Committed container [%s] as [%s:%s]", c.Label().c_str(), repo.c_str(), tag.c_str());
  return client->RemoveContainer(c.ID, /*force=*/false, /*remove_volumes=*/false);
}

// A container that is never started: the image and "/bin/sh".
Config ShellOf(const std::string& image) {
  Config config;
  config.Image = image;
  config.Cmd = StringList{"/bin/sh"};
  return config;
}

}  // namespace

int newWrapSubBuilder(lua_State* L) {
  wrapBuilderState state;
  state.step.SourceDir = TopString(L);
  return wrapTable(L, std::move(state));
}

void asImage::ShowStartInfo() const {
  logStep.Logf("Wrap [%s] as [%s]", SourceDir.c_str(), NewRepositoryName.c_str());
}

Status asImage::Take(Runtime& runtime) const {
  if (runtime.isUsingRemoteInstance()) return executeRemotelyIn(runtime);
  Status s = ParentImage.empty() ? wrapWithoutBaseImageLocally(runtime)
                                 : wrapWithBaseImageLocally(runtime);
  if (s.ok() || ForbidRemoteRetry || s.IsInterrupted()) return s;
  Warn.Logf("Local execution errorred with error [%s], retrying with remote execution",
            s.message().c_str());
  return executeRemotelyIn(runtime);
}

Status asImage::wrapWithoutBaseImageLocally(Runtime& runtime) const {
  EngineClient* client = runtime.client();
  const std::string temporary = "image-" + randomIdentifier();
  std::string source;
  Status s = ResolveSource(*this, runtime, &source);
  if (!s.ok()) return s;

  PackingJob job(source, TargetDir);
  s = client->ImportImage(job.stream(), temporary, "latest");
  struct RemoveTemporary {
    EngineClient* client;
    std::string name;
    // Also when the import failed, since the engine may have made the image
    // all the same; the outcome is of no interest.
    ~RemoveTemporary() {
      CleanupScope cleanup;  // also after an interruption
      (void)client->RemoveImage(name);
    }
  } remove_temporary{client, temporary + ":latest"};
  s = PackedCallResult(job, s);
  if (!s.ok()) return s;
  Debug.Logf("Imported [%s] as [%s]", source.c_str(), temporary.c_str());

  CreatedContainer c;
  s = createContainer(client, runtime.credentials(), ShellOf(temporary), HostConfig(), &c);
  if (!s.ok()) return s;
  return CommitAndRemove(*this, client, c);
}

Status asImage::wrapWithBaseImageLocally(Runtime& runtime) const {
  EngineClient* client = runtime.client();
  CreatedContainer c;
  Status s = createContainer(client, runtime.credentials(), ShellOf(ParentImage), HostConfig(), &c);
  if (!s.ok()) return s;
  std::string source;
  s = ResolveSource(*this, runtime, &source);
  if (!s.ok()) return s;

  PackingJob job(source, TargetDir);
  s = client->UploadToContainer(c.ID, "/", job.stream());
  s = PackedCallResult(job, s);
  if (!s.ok()) return s;
  Debug.Logf("Uploaded [%s] into container [%s]", source.c_str(), c.Label().c_str());
  return CommitAndRemove(*this, client, c);
}

}  // namespace qbk
