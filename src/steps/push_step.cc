#include "steps/push_step.h"

#include <memory>

#include "auth/auth.h"
#include "log/loggers.h"
#include "log/qlog.h"
#include "steps/pull.h"
#include "steps/transfer_status.h"
#include "util/image_name.h"

namespace qbk {

std::string pushStep::StartText() const { return "Push image [" + name + ":" + tag + "]"; }

void pushStep::ShowStartInfo() const { logStep.Logf("%s", StartText().c_str()); }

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
