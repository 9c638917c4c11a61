/*
 * Wraps another engine and makes chosen operations fail. Each operation first looks up its own
 * name in `fail`; a status found there is returned at once and the wrapped engine never sees the
 * call. Otherwise the call goes on to inner_. Operations that carry streams can also be broken
 * midway: output is cut by a CuttingSink after cut_streams_after bytes, and uploads fail through a
 * BreakingSource after break_sources_after bytes.
 */
#include "engine/faulty_engine.h"

namespace qbk {
namespace {

// Passes bytes on until `limit` bytes went through all sinks sharing `sent`.
class CuttingSink : public StreamSink {
 public:
  // `sent` is shared, not owned, and must outlive the sink. `inner` may be null: its bytes are
  // then counted and dropped.
  CuttingSink(StreamSink* inner, size_t limit, size_t* sent)
      : inner_(inner), limit_(limit), sent_(sent) {}
  bool Write(std::string_view bytes) override {
    // With limit 10 and 8 bytes sent, a write of 5 passes on 2 and returns false. A write of 2
    // reaches the limit exactly and still succeeds; the next non-empty one is cut.
    if (*sent_ + bytes.size() > limit_) {
      // Cannot wrap below zero, as *sent_ never goes past the limit that the sharing sinks have in
      // common.
      size_t room = limit_ - *sent_;
      if (room > 0 && inner_ != nullptr) inner_->Write(bytes.substr(0, room));
      *sent_ = limit_;
      return false;
    }
    *sent_ += bytes.size();
    return inner_ == nullptr || inner_->Write(bytes);
  }

 private:
  StreamSink* inner_;
  size_t limit_;
  size_t* sent_;
};

class BreakingSource : public StreamSource {
 public:
  BreakingSource(StreamSource* inner, size_t limit) : inner_(inner), limit_(limit) {}
  ssize_t Read(char* buffer, size_t size) override {
    // Reports a failed stream, not its end, so even a source of exactly `limit_` bytes ends in -1.
    // With limit 10 and reads of 8, a source with enough data gives 8, then 2, then -1.
    if (given_ >= limit_) return -1;
    ssize_t n = inner_->Read(buffer, std::min(size, limit_ - given_));
    // Only delivered bytes count; the inner source's own 0 or -1 is passed on unchanged.
    if (n > 0) given_ += static_cast<size_t>(n);
    return n;
  }

 private:
  StreamSource* inner_;
  size_t limit_;
  size_t given_ = 0;
};

}  // namespace

// The entry stays in `fail`, so the operation keeps failing until the entry is removed. An OK
// status stored there is also returned without calling the wrapped engine.
std::optional<Status> FaultyEngine::Injected(const std::string& op) const {
  auto it = fail.find(op);
  if (it == fail.end()) return std::nullopt;
  return it->second;
}

Status FaultyEngine::Ping() {
  // The key must match the method's name exactly; the same holds for the operations below.
  if (auto f = Injected("Ping")) return *f;
  return inner_->Ping();
}

Status FaultyEngine::CreateContainer(const std::string& name, const Config& config,
                                     const HostConfig& host, std::string* id) {
  // On an injected failure *id is not written, and no container is created in the wrapped engine.
  if (auto f = Injected("CreateContainer")) return *f;
  return inner_->CreateContainer(name, config, host, id);
}

Status FaultyEngine::StartContainer(const std::string& id) {
  if (auto f = Injected("StartContainer")) return *f;
  return inner_->StartContainer(id);
}

Status FaultyEngine::ContainerLogs(const std::string& id, bool tty, StreamSink* out,
                                   StreamSink* err) {
  if (auto f = Injected("ContainerLogs")) return *f;
  if (!cut_streams_after) return inner_->ContainerLogs(id, tty, out, err);
  // One count for both sinks, so the limit applies to their sum: with limit 10, 6 bytes to `out`
  // and 4 to `err` use it up. Being local, it starts at zero for each call.
  size_t sent = 0;
  CuttingSink cut_out(out, *cut_streams_after, &sent), cut_err(err, *cut_streams_after, &sent);
  return inner_->ContainerLogs(id, tty, &cut_out, &cut_err);
}

Status FaultyEngine::WaitContainer(const std::string& id, int64_t* exit_code) {
  if (auto f = Injected("WaitContainer")) return *f;
  return inner_->WaitContainer(id, exit_code);
}

Status FaultyEngine::StopContainer(const std::string& id, int grace_seconds) {
  if (auto f = Injected("StopContainer")) return *f;
  return inner_->StopContainer(id, grace_seconds);
}

Status FaultyEngine::RemoveContainer(const std::string& id, bool force, bool remove_volumes) {
  if (auto f = Injected("RemoveContainer")) return *f;
  return inner_->RemoveContainer(id, force, remove_volumes);
}

Status FaultyEngine::PullImage(const std::string& image, const RegistryAuth& auth,
                               StreamSink* progress) {
  if (auto f = Injected("PullImage")) return *f;
  if (!cut_streams_after) return inner_->PullImage(image, auth, progress);
  size_t sent = 0;
  CuttingSink cut(progress, *cut_streams_after, &sent);
  return inner_->PullImage(image, auth, &cut);
}

Status FaultyEngine::PushImage(const std::string& name, const std::string& tag,
                               const RegistryAuth& auth) {
  if (auto f = Injected("PushImage")) return *f;
  return inner_->PushImage(name, tag, auth);
}

Status FaultyEngine::TagImage(const std::string& image, const std::string& repo,
                              const std::string& tag) {
  if (auto f = Injected("TagImage")) return *f;
  return inner_->TagImage(image, repo, tag);
}

Status FaultyEngine::ImportImage(StreamSource* tar, const std::string& repo,
                                 const std::string& tag) {
  if (auto f = Injected("ImportImage")) return *f;
  if (!break_sources_after) return inner_->ImportImage(tar, repo, tag);
  // May live on the stack because an engine does not read from a source after the call has
  // returned. The wrapped engine sees a failed read, so the import is not ended as a whole
  // archive.
  BreakingSource breaking(tar, *break_sources_after);
  return inner_->ImportImage(&breaking, repo, tag);
}

Status FaultyEngine::UploadToContainer(const std::string& id, const std::string& path,
                                       StreamSource* tar) {
  if (auto f = Injected("UploadToContainer")) return *f;
  if (!break_sources_after) return inner_->UploadToContainer(id, path, tar);
  // Counts from zero for this upload, independently of earlier ones.
  BreakingSource breaking(tar, *break_sources_after);
  return inner_->UploadToContainer(id, path, &breaking);
}

Status FaultyEngine::CommitContainer(const std::string& id, const std::string& repo,
                                     const std::string& tag, const std::string& comment,
                                     const std::string& author, const Config& config,
                                     std::string* image_id) {
  // An injected failure leaves *image_id untouched.
  if (auto f = Injected("CommitContainer")) return *f;
  return inner_->CommitContainer(id, repo, tag, comment, author, config, image_id);
}

Status FaultyEngine::RemoveImage(const std::string& name) {
  if (auto f = Injected("RemoveImage")) return *f;
  return inner_->RemoveImage(name);
}

}  // namespace qbk
