#include "steps/push_step.h"

#include <memory>

#include "auth/auth.h"
#include "log/qlog.h"
#include "steps/pull.h"
#include "steps/transfer_status.h"
#include "util/image_name.h"

namespace qbk {
namespace {

// Reads the digest the registry answered from the push's records, and
// hands each record on to `inner` (when set). The engine gives it as the
// record's "aux" and in the text of the status "TAG: digest: DIGEST size:
// N"; only a well-formed SHA-256 digest is kept, the last one seen.
class PushedDigest : public ProgressObserver {
 public:
  explicit PushedDigest(ProgressObserver* inner) : inner_(inner) {}

  void OnRecord(const ProgressRecord& record) override {
    std::string_view digest = record.digest;
    constexpr std::string_view kMark = ": digest: ";
    const size_t mark = record.status.find(kMark);
    if (digest.empty() && mark != std::string::npos) {
      digest = std::string_view(record.status).substr(mark + kMark.size());
      digest = digest.substr(0, digest.find(' '));
    }
    if (IsSha256Digest(digest)) digest_ = std::string(digest);
    if (inner_ != nullptr) inner_->OnRecord(record);
  }
  void OnOddValue(const std::string& why) override {
    if (inner_ != nullptr) inner_->OnOddValue(why);
  }
  void OnBroken(const std::string& why) override {
    if (inner_ != nullptr) inner_->OnBroken(why);
  }

  const std::string& digest() const { return digest_; }

 private:
  ProgressObserver* inner_;
  std::string digest_;
};

}  // namespace

std::string pushStep::StartText() const { return "Push image [" + name + ":" + tag + "]"; }

void pushStep::ShowStartInfo(const StepLog& log) const {
  log.step().Logf("%s", StartText().c_str());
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
  // they are only read for errors, as the client does anyway, and for the
  // digest the registry answered.
  std::unique_ptr<ProgressView> progress;
  if (context.log.qlog()->StatusEnabled()) {
    progress = std::make_unique<ProgressView>(context.log, ProgressView::kPush);
  }
  PushedDigest pushed(progress.get());
  s = context.client->PushImage(name, tag, credentials.auth, &pushed);
  if (s.ok()) context.report.digest = pushed.digest();
  if (!s.ok() && !s.IsInterrupted() && !credentials.found) {
    WarnMissingCredentials("Push", context.credentials, serverOfRepo(name), context.log);
  }
  return s;
}

}  // namespace qbk
