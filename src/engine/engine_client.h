// The Docker Engine as the rest of the system sees it. Steps and start-up
// depend only on this interface; the libcurl client (curl_engine.h) speaks to
// a real engine, FakeEngine (testing/fake_engine.h) stands in for it in unit
// tests and FaultyEngine (testing/faulty_engine.h) wraps either to inject
// faults.
//
// Errors carry the engine's own message text. Nothing of a credentials
// header ever appears in an error. A call cut short by an interruption
// (util/interrupt.h) returns Status::Interrupted() within about a second.
//
// Thread safety: every operation of a client may be called from several
// threads at once, on different containers and images or on the same ones;
// each call's answer is its own. Calls on one container made side by side
// take effect in the order the engine receives them: a caller that needs
// an order (start before logs, as a container's life goes) makes the calls
// in that order. The sinks and sources an operation is given are called on the thread
// that called it, while the operation runs, and never after it returned.
// Every implementation (the libcurl client, FakeEngine, the wrappers in
// testing/) keeps this contract.
#ifndef QUILLBECK_ENGINE_ENGINE_CLIENT_H_
#define QUILLBECK_ENGINE_ENGINE_CLIENT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/container_config.h"
#include "util/status.h"

namespace qbk {

// Takes the bytes of a stream as they arrive.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Returns false to stop the transfer; the operation then fails.
  virtual bool Write(std::string_view bytes) = 0;
};

// Gives the bytes of a stream to upload, as they are made.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Stores up to `size` bytes in `buffer` and returns their number; returns
  // 0 at the end of the stream and -1 when the stream failed (the operation
  // then fails and the source is not called again).
  virtual ssize_t Read(char* buffer, size_t size) = 0;
};

// One record of a pull or push progress stream, decoded. A member the
// record lacks is empty or zero.
struct ProgressRecord {
  std::string id;       // "id": the layer the record is about, if any
  std::string status;   // "status"
  int64_t current = 0;  // "progressDetail": "current"
  int64_t total = 0;    // "progressDetail": "total"
  std::string error;    // "error"
  // "aux": "Digest", as a push's last records carry what the registry
  // answered (not checked here).
  std::string digest;
};

// Takes a pull's or a push's progress as the records arrive. Exactly one call
// per JSON value of the stream, in order, and one per place where the stream
// stops being JSON.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // A value that decoded into a record.
  virtual void OnRecord(const ProgressRecord& record) = 0;
  // A value that is JSON but not a record as the engine writes one (not an
  // object, or a member of the wrong type); `why` says so, as in "cannot
  // read array as a progress record". The stream goes on.
  virtual void OnOddValue(const std::string& why) = 0;
  // The stream stopped being JSON here (`why` says how, as in "unexpected
  // character 'n' between progress records"), or ended inside a value. The
  // records found after the next line feed still come.
  virtual void OnBroken(const std::string& why) = 0;
};

// Registry credentials, as the engine takes them. All empty: none.
struct RegistryAuth {
  std::string username;
  std::string password;
  std::string email;
  std::string serveraddress;
  // A token the registry gave for an earlier login, sent instead of a
  // password.
  std::string identitytoken;

  bool empty() const {
    return username.empty() && password.empty() && email.empty() && serveraddress.empty() &&
           identitytoken.empty();
  }
};

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // The endpoint text the client was created for: the URL given on the
  // command line, or the one taken from the environment.
  virtual const std::string& Endpoint() const = 0;

  // Checks that the engine answers and agrees on the API version. The
  // connection attempt and the answer are bounded in time.
  virtual Status Ping() = 0;

  // Creates a container named `name`; stores its ID in *id. When the engine
  // lacks the image, returns a Status with IsNoSuchImage().
  virtual Status CreateContainer(const std::string& name, const Config& config,
                                 const HostConfig& host, std::string* id) = 0;

  // Starts the container. The libcurl client first opens the container's
  // attach stream, so that a ContainerLogs of the same container that
  // follows, on any thread, reads everything the container writes from its
  // start; should attaching fail, ContainerLogs follows the engine's log
  // instead. A start that fails closes the attach stream; one that no
  // ContainerLogs takes is closed by RemoveContainer of the container, by
  // its next start, or with the client.
  virtual Status StartContainer(const std::string& id) = 0;

  // Follows the container's output from the start until it ends (when the
  // container stops), handing standard output and standard error to their
  // sinks as the bytes arrive. With `tty` the stream is raw and all of it
  // goes to `out`. Call it right after StartContainer of the same container
  // (see there).
  virtual Status ContainerLogs(const std::string& id, bool tty, StreamSink* out,
                               StreamSink* err) = 0;

  // Waits until the container is not running; stores its exit code.
  virtual Status WaitContainer(const std::string& id, int64_t* exit_code) = 0;

  // Stops a running container: SIGTERM, then SIGKILL after `grace_seconds`.
  // A container that is not running is no error.
  virtual Status StopContainer(const std::string& id, int grace_seconds) = 0;

  virtual Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) = 0;

  // Pulls `image` as named (a tag or digest inside it). The progress
  // records, decoded, go to `progress` (when set) as they arrive. An error
  // record fails the pull. When the engine answers that the registry has no
  // such image (404), the Status has IsNoSuchImage().
  virtual Status PullImage(const std::string& image, const RegistryAuth& auth,
                           ProgressObserver* progress) = 0;

  // Pushes repository `name` at `tag`; the progress is read to its end and,
  // when `progress` is set, goes to it as for PullImage. An error record
  // fails the push.
  virtual Status PushImage(const std::string& name, const std::string& tag,
                           const RegistryAuth& auth, ProgressObserver* progress) = 0;

  // Gives `image` the name repo:tag.
  virtual Status TagImage(const std::string& image, const std::string& repo,
                          const std::string& tag) = 0;

  // Imports a tar stream as the image repo:tag. `tar` is read on the
  // calling thread while the request is sent. The call may return before
  // the source reached its end (an error answer, a dropped connection); it
  // never reads from the source after returning, so the caller must then
  // release whatever produces the stream. Once the source reached its end,
  // an interruption no longer stops the call (for a bounded time): the
  // engine makes the image whether or not its answer is read, so the call
  // waits for it and returns its outcome. A stream cut short by an
  // interruption is never ended as a whole archive.
  virtual Status ImportImage(StreamSource* tar, const std::string& repo,
                             const std::string& tag) = 0;

  // Extracts a tar stream into the container's file system at `path`. The
  // source is read as for ImportImage, with the same early return.
  virtual Status UploadToContainer(const std::string& id, const std::string& path,
                                   StreamSource* tar) = 0;

  // Streams a tar of `path` in the container's file system (a file as a
  // member named after its last component) to `tar` as it arrives.
  virtual Status ArchiveFromContainer(const std::string& id, const std::string& path,
                                      StreamSink* tar) = 0;

  // Commits the container as the image repo:tag with `config` merged into
  // the container's configuration; stores the image ID.
  virtual Status CommitContainer(const std::string& id, const std::string& repo,
                                 const std::string& tag, const std::string& comment,
                                 const std::string& author, const Config& config,
                                 std::string* image_id) = 0;

  // Reads the settings stored with image `name` (its command and entry
  // point among them) into *config. When the engine lacks the image,
  // returns a Status with IsNoSuchImage().
  virtual Status InspectImage(const std::string& name, Config* config) = 0;

  // The ID ("sha256:...") of the image `name` now names. When the engine
  // lacks the image, returns a Status with IsNoSuchImage().
  virtual Status ImageID(const std::string& name, std::string* id) = 0;

  // The names (repository:tag) of the images the engine holds, in no set
  // order; images without a name are left out.
  virtual Status ListImages(std::vector<std::string>* names) = 0;

  // Removes the name `name`, and the image when no other name is left.
  // When the engine has no such image, returns a Status with
  // IsNoSuchImage().
  virtual Status RemoveImage(const std::string& name) = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_ENGINE_CLIENT_H_
