/*
 * Injects faults at two points: Intercept replaces an operation's outcome before the wrapped
 * client is called, while the stream operations put a small wrapper around the caller's sink or
 * source. With the matching limit unset, a stream operation passes its arguments on untouched. The
 * stream wrappers and their byte counts live on the stack of one call, so concurrent calls don't
 * share a count.
 */
#include "testing/faulty_engine.h"

namespace qbk {
namespace {

// Passes bytes on until `limit` bytes went through all sinks sharing `sent`.
class CuttingSink : public StreamSink {
 public:
  CuttingSink(StreamSink* inner, size_t limit, size_t* sent)
      : inner_(inner), limit_(limit), sent_(sent) {}
  bool Write(std::string_view bytes) override {
    // With a limit of 10 and 8 bytes sent, a write of 5 passes on 2, sets the count to 10 and
    // returns false. A write that lands exactly on the limit still succeeds; the next non-empty
    // one is refused.
    if (*sent_ + bytes.size() > limit_) {
      size_t room = limit_ - *sent_;
      if (room > 0 && inner_ != nullptr) inner_->Write(bytes.substr(0, room));
      *sent_ = limit_;
      return false;
    }
    *sent_ += bytes.size();
    // A null inner sink discards its bytes, but they still count towards the shared limit.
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
    // With a limit of 10 and reads of 4, a source that fills each read gives 4, 4, 2, then -1. One
    // that ends before the limit reports its end as usual.
    if (given_ >= limit_) return -1;
    ssize_t n = inner_->Read(buffer, std::min(size, limit_ - given_));
    if (n > 0) given_ += static_cast<size_t>(n);
    return n;
  }

 private:
  StreamSource* inner_;
  size_t limit_;
  size_t given_ = 0;
};

}  // namespace

std::optional<Status> FaultyEngine::Intercept(const char* op) {
  // Looks up with find, not operator[], which would insert an entry into a map that several
  // threads may be reading. An entry holding an OK status also keeps the operation from the
  // engine, since its presence decides.
  auto it = fail.find(op);
  if (it == fail.end()) return std::nullopt;
  return it->second;
}

Status FaultyEngine::ContainerLogs(const std::string& id, bool tty, StreamSink* out,
                                   StreamSink* err) {
  if (!cut_streams_after) return ForwardingEngine::ContainerLogs(id, tty, out, err);
  size_t sent = 0;
  // Both sinks count into `sent`, so the limit covers standard output and standard error together:
  // 6 bytes on one leave 4 of 10 for the other.
  CuttingSink cut_out(out, *cut_streams_after, &sent), cut_err(err, *cut_streams_after, &sent);
  // The qualified call runs the base version, which still asks Intercept first; an unqualified one
  // would come straight back here.
  return ForwardingEngine::ContainerLogs(id, tty, &cut_out, &cut_err);
}

Status FaultyEngine::ImportImage(StreamSource* tar, const std::string& repo,
                                 const std::string& tag) {
  if (!break_sources_after) return ForwardingEngine::ImportImage(tar, repo, tag);
  BreakingSource breaking(tar, *break_sources_after);
  return ForwardingEngine::ImportImage(&breaking, repo, tag);
}

Status FaultyEngine::ImportImageWithSettings(StreamSource* tar, const std::string& repo,
                                             const std::string& tag, const Config& config,
                                             const std::string& comment, std::string* image_id) {
  if (!break_sources_after) {
    return ForwardingEngine::ImportImageWithSettings(tar, repo, tag, config, comment, image_id);
  }
  BreakingSource breaking(tar, *break_sources_after);
  return ForwardingEngine::ImportImageWithSettings(&breaking, repo, tag, config, comment, image_id);
}

Status FaultyEngine::UploadToContainer(const std::string& id, const std::string& path,
                                       StreamSource* tar) {
  if (!break_sources_after) return ForwardingEngine::UploadToContainer(id, path, tar);
  BreakingSource breaking(tar, *break_sources_after);
  return ForwardingEngine::UploadToContainer(id, path, &breaking);
}

}  // namespace qbk
