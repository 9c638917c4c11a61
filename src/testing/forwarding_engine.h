// An engine client that passes every operation on to another one: the base
// of wrappers that change a few operations (FaultyEngine). Test support.
//
// Thread safety: it keeps nothing of its own, so it is as safe to share
// between threads as `inner` (engine_client.h: every client is).
#ifndef QUILLBECK_TESTING_FORWARDING_ENGINE_H_
#define QUILLBECK_TESTING_FORWARDING_ENGINE_H_

#include <optional>
#include <string>

#include "engine/engine_client.h"

namespace qbk {

// Holds one pointer to the wrapped client and passes calls through it. A subclass can change
// behaviour in two ways: override Intercept to replace outcomes by operation name, or override an
// operation to alter its arguments and then call the base version, which keeps the Intercept check
// in the path.
class ForwardingEngine : public EngineClient {
 public:
  // `inner` is not owned and must outlive the wrapper.
  explicit ForwardingEngine(EngineClient* inner) : inner_(inner) {}
  ForwardingEngine(const ForwardingEngine&) = delete;
  ForwardingEngine& operator=(const ForwardingEngine&) = delete;

  // Hands out the wrapped client's own reference, so the text is no copy and depends on that
  // client staying alive.
  const std::string& Endpoint() const override { return inner_->Endpoint(); }
  Status Ping() override {
    // Intercept is virtual, so a subclass's answer is used here. The test is whether a status is
    // present, not whether it is an error: a returned OK ends the call as a success without
    // reaching `inner_`.
    if (auto s = Intercept("Ping")) return *s;
    return inner_->Ping();
  }
  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override {
    // The string must match what a subclass looks for exactly, so renaming it silently disables
    // faults keyed on the old name. When a status is returned here, no container is made and `id`
    // keeps the caller's value.
    if (auto s = Intercept("CreateContainer")) return *s;
    return inner_->CreateContainer(name, config, host, id);
  }
  Status StartContainer(const std::string& id) override {
    if (auto s = Intercept("StartContainer")) return *s;
    return inner_->StartContainer(id);
  }
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override {
    // An intercepted call fails before any output flows: neither sink receives a byte. To break a
    // stream midway, a subclass wraps the sinks instead.
    if (auto s = Intercept("ContainerLogs")) return *s;
    return inner_->ContainerLogs(id, tty, out, err);
  }
  Status WaitContainer(const std::string& id, int64_t* exit_code) override {
    // `exit_code` is left as the caller set it when the call is intercepted, so a test should give
    // it a value it can recognise, such as -1.
    if (auto s = Intercept("WaitContainer")) return *s;
    return inner_->WaitContainer(id, exit_code);
  }
  Status StopContainer(const std::string& id, int grace_seconds) override {
    if (auto s = Intercept("StopContainer")) return *s;
    return inner_->StopContainer(id, grace_seconds);
  }
  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override {
    // An intercepted removal leaves the container in the wrapped engine. A test against a real
    // engine then has to remove it through the wrapped client.
    if (auto s = Intercept("RemoveContainer")) return *s;
    return inner_->RemoveContainer(id, force, remove_volumes);
  }
  Status PullImage(const std::string& image, const RegistryAuth& auth,
                   ProgressObserver* progress) override {
    // The observer hears nothing from an intercepted pull, as the wrapped client is never called.
    if (auto s = Intercept("PullImage")) return *s;
    return inner_->PullImage(image, auth, progress);
  }
  Status PushImage(const std::string& name, const std::string& tag, const RegistryAuth& auth,
                   ProgressObserver* progress) override {
    if (auto s = Intercept("PushImage")) return *s;
    return inner_->PushImage(name, tag, auth, progress);
  }
  Status TagImage(const std::string& image, const std::string& repo,
                  const std::string& tag) override {
    if (auto s = Intercept("TagImage")) return *s;
    return inner_->TagImage(image, repo, tag);
  }
  Status ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) override {
    // Intercepted before `tar` is read, so the source is still at its start for the caller.
    if (auto s = Intercept("ImportImage")) return *s;
    return inner_->ImportImage(tar, repo, tag);
  }
  Status UploadToContainer(const std::string& id, const std::string& path,
                           StreamSource* tar) override {
    if (auto s = Intercept("UploadToContainer")) return *s;
    return inner_->UploadToContainer(id, path, tar);
  }
  Status CommitContainer(const std::string& id, const std::string& repo, const std::string& tag,
                         const std::string& comment, const std::string& author,
                         const Config& config, std::string* image_id) override {
    // Interception comes before the commit, so no image is created and `image_id` is not written.
    if (auto s = Intercept("CommitContainer")) return *s;
    return inner_->CommitContainer(id, repo, tag, comment, author, config, image_id);
  }
  Status ArchiveFromContainer(const std::string& id, const std::string& path,
                              StreamSink* tar) override {
    return inner_->ArchiveFromContainer(id, path, tar);
  }
  Status ImageID(const std::string& name, std::string* id) override {
    return inner_->ImageID(name, id);
  }
  Status InspectImage(const std::string& name, Config* config) override {
    if (auto s = Intercept("InspectImage")) return *s;
    return inner_->InspectImage(name, config);
  }
  Status ListImages(std::vector<std::string>* names) override { return inner_->ListImages(names); }
  Status RemoveImage(const std::string& name) override {
    if (auto s = Intercept("RemoveImage")) return *s;
    return inner_->RemoveImage(name);
  }

 protected:
  // Called with the operation's name ("CreateContainer", ...) before each
  // operation is passed on; a status returned here is the operation's
  // outcome instead. Passes everything on unless overridden.
  virtual std::optional<Status> Intercept(const char* /*op*/) { return std::nullopt; }

 private:
  // Set once by the constructor and never deleted here, as the caller owns it.
  EngineClient* inner_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_FORWARDING_ENGINE_H_
