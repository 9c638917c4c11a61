// A registry's distribution API, spoken directly: the shared cache's
// entries are images of one layer, and fetching or pushing one through the
// engine costs a pull or push, a container and an archive, where the
// registry itself needs two or three requests.
//
// A registry on the loopback is spoken to in plain HTTP, as the engine
// does; any other over HTTPS with the system's certificates. Credentials go
// only to the registry's own host: to its Basic challenge, or to a token
// service on the same host; a token service elsewhere is asked without
// them. Nothing of them is logged.
//
// A registry is untrusted: every request is bounded in time (a connection
// made within a time-out, then never slower than a low speed for long), and
// every answer in size (a layer by what its manifest declares, within a cap;
// anything else by a small cap). A registry past a bound is given up:
// gave_up() says so, and it is not to be asked another way either.
//
// Thread safety: a client is used by one thread at a time: it keeps one
// easy handle (its connection), the authorization the registry's challenge
// was answered with, and whether the registry was given up. Threads that
// share a registry share one client under a lock (SharedCache does), or
// make one each.
#ifndef QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_
#define QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

// The bounds a registry's answers are held to.
struct RegistryLimits {
  // A connection is made within this time.
  long connect_timeout_ms = 10000;
  // A transfer slower than low_speed_bytes a second for low_speed_seconds
  // (one that stalls, or trickles) is given up.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 10;
  // A request that sends nothing and is no layer's (a manifest, a token)
  // ends within this time; any answer but a layer holds at most max_answer.
  long small_timeout_ms = 30000;
  size_t max_answer = 1 << 20;
  // A layer arrives within layer_base_ms and a millisecond for each
  // layer_bytes_per_ms bytes it declares (on average, 1 MiB/s): a registry
  // that trickles just above the floor of speed holds no build for long,
  // and one slower than that is worth less than running the step.
  long layer_base_ms = 10000;
  uint64_t layer_bytes_per_ms = 1024;
};

class RegistryClient {
 public:
  // For the repository `repo` ("host[:port]/path"), with `auth`, held to
  // `limits`.
  RegistryClient(std::string repo, RegistryAuth auth, RegistryLimits limits = {});
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  // Whether `repo` names a registry this client can speak to: one with a
  // host of its own (the public registry is left to the engine).
  static bool Reaches(const std::string& repo);

  // Streams the single layer of the image REPO:TAG, as the registry holds
  // it, into `sink` (which returns false to stop), checking it against its
  // digest. *found is false, and there is no error, when the registry has
  // no such tag. A layer that declares more than `max_size` bytes, or a
  // body longer than the layer declares, fails, and gives the registry up.
  Status FetchLayer(const std::string& tag, uint64_t max_size,
                    const std::function<bool(std::string_view)>& sink, bool* found);

  // Whether the registry holds REPO:TAG, asked with one HEAD request:
  // *there on 200, not on 404, and any other answer fails.
  Status HasTag(const std::string& tag, bool* there);

  // Pushes the tar read from `layer` as the image REPO:TAG of that one
  // layer (an OCI image any engine can pull).
  Status PushLayer(const std::string& tag, StreamSource* layer);

  // Whether the registry broke a bound (time, size, digest) in a call: it
  // is not to be trusted again in this run, whichever way it is reached.
  bool gave_up() const { return gave_up_; }

  struct Call;  // one request and its answer

 private:
  // Sends `call`, answering the registry's challenge once.
  Status Send(Call* call, const char* scope);
  Status Perform(Call* call);
  Status Authorize(const std::string& challenge, const char* scope);
  // An absolute URL for a path, or a Location the registry gave.
  Status UrlOf(const std::string& location, std::string* url) const;

  std::string host_;  // "host[:port]"
  std::string name_;  // the repository's path
  std::string base_;  // "http://host[:port]" or "https://..."
  RegistryAuth auth_;
  RegistryLimits limits_;
  bool gave_up_ = false;
  std::string authorization_;  // the header that answered the challenge
  void* handle_;               // CURL*, reused for its connection
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_
