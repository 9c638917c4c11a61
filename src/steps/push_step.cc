#include "steps/push_step.h"

#include <memory>

#include "auth/auth.h"
#include "log/loggers.h"
#include "log/qlog.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "steps/pull.h"
#include "steps/transfer_status.h"
#include "util/image_name.h"

namespace qbk {

int newPushSubBuilder(lua_State* L) {
  size_t len = 0;
  const char* first = luaL_checklstring(L, 1, &len);
  auto step = std::make_unique<pushStep>();
  if (lua_gettop(L) < 2) {
    repoNameAndTagFrom(std::string(first, len), &step->name, &step->tag);
  } else {
    step->name.assign(first, len);
    size_t tag_len = 0;
    const char* tag = luaL_checklstring(L, 2, &tag_len);
    step->tag.assign(tag, tag_len);
  }
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

void pushStep::ShowStartInfo() const {
  logStep.Logf("Push image [%s:%s]", name.c_str(), tag.c_str());
}

StepDescription pushStep::Describe() const {
  StepDescription d("push");
  d.Text("name", name).Text("tag", tag).Text("registry", serverOfRepo(name));
  return d;
}

Status pushStep::Take(StepContext& context) const {
  // The engine would take an empty name for a path of its own.
  if (name.empty()) return Status::NoSuchImage("No such image: []");
  Status s = CheckImageName(name, tag);
  if (!s.ok()) return s;
  Credentials credentials;
  s = context.credentials.ForServer(serverOfRepo(name), &credentials);
  if (!s.ok()) return s;
  // The progress records feed the status line on a terminal; elsewhere
  // they are only read for errors, as the client does anyway.
  std::unique_ptr<ProgressView> progress;
  if (Default().StatusEnabled()) progress = std::make_unique<ProgressView>(ProgressView::kPush);
  s = context.client->PushImage(name, tag, credentials.auth, progress.get());
  if (!s.ok() && !s.IsInterrupted() && !credentials.found) {
    WarnMissingCredentials("Push", context.credentials, serverOfRepo(name));
  }
  return s;
}

}  // namespace qbk
