// An in-memory engine for unit tests: keeps images and containers, plays a
// scripted output and exit code for each container, records the calls it
// received and fails on cue.
//
// Thread safety: as engine_client.h says, every operation may be called
// from several threads at once; each holds the engine's lock while it
// reads or changes the members below, and lets go of it while it calls out
// (the behaviour, while_reading_archive, the sinks, the sources and the
// progress observers), which may then take their time or wait on another
// thread's call. The behaviour may run on several threads at once. Set the
// members before the engine is shared and read them once the calls
// returned, or between calls through locked().
#ifndef QUILLBECK_TESTING_FAKE_ENGINE_H_
#define QUILLBECK_TESTING_FAKE_ENGINE_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_client.h"

namespace qbk {

class FakeEngine : public EngineClient {
 public:
  // What a container does when it runs.
  struct Run {
    // Output chunks in order: (1 standard output | 2 standard error, bytes).
    std::vector<std::pair<int, std::string>> output;
    int64_t exit_code = 0;
  };

  struct Container {
    std::string id;
    std::string name;
    Config config;
    HostConfig host;
    bool started = false;
    bool removed = false;
  };

  explicit FakeEngine(std::string endpoint = "unix:///var/run/docker.sock")
      : endpoint_(std::move(endpoint)) {}

  const std::string& Endpoint() const override { return endpoint_; }
  Status Ping() override;
  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override;
  Status StartContainer(const std::string& id) override;
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override;
  Status WaitContainer(const std::string& id, int64_t* exit_code) override;
  Status StopContainer(const std::string& id, int grace_seconds) override;
  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override;
  Status PullImage(const std::string& image, const RegistryAuth& auth,
                   ProgressObserver* progress) override;
  Status PushImage(const std::string& name, const std::string& tag, const RegistryAuth& auth,
                   ProgressObserver* progress) override;
  Status TagImage(const std::string& image, const std::string& repo,
                  const std::string& tag) override;
  Status ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) override;
  Status UploadToContainer(const std::string& id, const std::string& path,
                           StreamSource* tar) override;
  Status CommitContainer(const std::string& id, const std::string& repo, const std::string& tag,
                         const std::string& comment, const std::string& author,
                         const Config& config, std::string* image_id) override;
  Status InspectImage(const std::string& name, Config* config) override;
  Status ImageID(const std::string& name, std::string* id) override;
  Status ArchiveFromContainer(const std::string& id, const std::string& path,
                              StreamSink* tar) override;
  Status ListImages(std::vector<std::string>* names) override;
  Status RemoveImage(const std::string& name) override;

  // The engine's lock: held, the members may be read or changed while
  // other threads call the engine.
  std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(mu_.mu); }

  // "name" and "name:latest" are the same image.
  static std::string Normalize(const std::string& image);

  // Images present in the engine, normalised.
  std::set<std::string> images;
  // The IDs of images (normalised names); "sha256:" and the name when unset.
  std::map<std::string, std::string> image_ids;
  // The settings stored with images (normalised names); a commit stores the
  // settings it was given. An image without an entry has none.
  std::map<std::string, Config> image_configs;
  // Images the registry can deliver (normalised) and the progress records
  // their pull writes.
  std::map<std::string, std::string> registry;
  // The progress records every push writes.
  std::string push_progress;
  // Containers by ID, removed ones included (marked).
  std::map<std::string, Container> containers;
  // What each created container does; by default it exits 0 without output.
  std::function<Run(const Config&)> behaviour;
  // Operations named here fail with the status given, every time.
  std::map<std::string, Status> fail;
  // The logs stream breaks after this many bytes.
  std::optional<size_t> cut_logs_after;
  // The calls received, in order: the operation and its main argument.
  std::vector<std::string> calls;
  // Called once an import or upload has read the first bytes of its
  // archive, when set: the moment the tree is being packed.
  std::function<void()> while_reading_archive;
  // The bytes of the archives received by imports and uploads.
  std::vector<std::string> archives;
  // The credentials of the last pull and push.
  RegistryAuth last_auth;

 private:
  // Records the call; returns the failure set for `op`, if any. The caller
  // holds mu_.
  std::optional<Status> Enter(const std::string& op, const std::string& arg);
  // Reads the archive into `archives`, letting go of *lock (of mu_) while
  // it reads; holds it again when it returns.
  Status ReadAll(std::unique_lock<std::mutex>* lock, StreamSource* tar);
  // The ID `name` (a name or an ID) stands for; false when none.
  bool LookUpID(const std::string& name, std::string* id) const;

  // A mutex that a copy of the engine does not copy: a test may assign a
  // fresh engine between its cases, while no call is under way.
  struct Mutex {
    Mutex() = default;
    Mutex(const Mutex&) {}
    Mutex& operator=(const Mutex&) { return *this; }
    std::mutex mu;
  };

  std::string endpoint_;
  Mutex mu_;
  int next_id_ = 1;  // guarded by mu_
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_FAKE_ENGINE_H_
