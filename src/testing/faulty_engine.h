// Wraps an engine client and injects faults: failing operations, streams
// cut short while they flow, archive sources that break. For tests against
// the real engine and the fake alike.
//
// Thread safety: the settings below are set before the wrapper is shared
// and only read by its operations, which may then be called from several
// threads at once; a stream's cut is counted per call.
#ifndef QUILLBECK_TESTING_FAULTY_ENGINE_H_
#define QUILLBECK_TESTING_FAULTY_ENGINE_H_

#include <map>
#include <optional>
#include <string>

#include "engine/engine_client.h"
#include "testing/forwarding_engine.h"

namespace qbk {

class FaultyEngine : public ForwardingEngine {
 public:
  // `inner` is not owned and must outlive the wrapper.
  explicit FaultyEngine(EngineClient* inner) : ForwardingEngine(inner) {}

  // Operations named here ("CreateContainer", "ContainerLogs", ...) fail
  // with the status given instead of reaching the engine.
  std::map<std::string, Status> fail;
  // The container output streams are refused after this many bytes, as
  // when the reader goes away; the engine's stream stops.
  std::optional<size_t> cut_streams_after;
  // Archive sources report a failure after this many bytes.
  std::optional<size_t> break_sources_after;

  // The operations whose streams it breaks; every other one is only
  // subject to `fail`.
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override;
  Status ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) override;
  Status UploadToContainer(const std::string& id, const std::string& path,
                           StreamSource* tar) override;

 protected:
  std::optional<Status> Intercept(const char* op) override;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_FAULTY_ENGINE_H_
