// Wraps an engine client and injects faults: failing operations, streams
// cut short while they flow, archive sources that break. For tests against
// the real engine and the fake alike.
#ifndef QUILLBECK_ENGINE_FAULTY_ENGINE_H_
#define QUILLBECK_ENGINE_FAULTY_ENGINE_H_

#include <map>
#include <optional>
#include <string>

#include "engine/engine_client.h"

namespace qbk {

class FaultyEngine : public EngineClient {
 public:
  // `inner` is not owned and must outlive the wrapper.
  explicit FaultyEngine(EngineClient* inner) : inner_(inner) {}

  // Operations named here ("CreateContainer", "ContainerLogs", ...) fail
  // with the status given instead of reaching the engine.
  std::map<std::string, Status> fail;
  // The container output and pull progress streams are refused after this
  // many bytes, as when the reader goes away; the engine's stream stops.
  std::optional<size_t> cut_streams_after;
  // Archive sources report a failure after this many bytes.
  std::optional<size_t> break_sources_after;

  const std::string& Endpoint() const override { return inner_->Endpoint(); }
  Status Ping() override;
  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override;
  Status StartContainer(const std::string& id) override;
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override;
  Status WaitContainer(const std::string& id, int64_t* exit_code) override;
  Status StopContainer(const std::string& id, int grace_seconds) override;
  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override;
  Status PullImage(const std::string& image, const RegistryAuth& auth,
                   StreamSink* progress) override;
  Status PushImage(const std::string& name, const std::string& tag,
                   const RegistryAuth& auth) override;
  Status TagImage(const std::string& image, const std::string& repo,
                  const std::string& tag) override;
  Status ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) override;
  Status UploadToContainer(const std::string& id, const std::string& path,
                           StreamSource* tar) override;
  Status CommitContainer(const std::string& id, const std::string& repo, const std::string& tag,
                         const std::string& comment, const std::string& author,
                         const Config& config, std::string* image_id) override;
  Status RemoveImage(const std::string& name) override;

 private:
  std::optional<Status> Injected(const std::string& op) const;

  EngineClient* inner_;
};

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_FAULTY_ENGINE_H_
