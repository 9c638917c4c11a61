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
// Thread safety: one thread at a time.
#ifndef QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_
#define QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_

#include <functional>
#include <string>
#include <string_view>

#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

class RegistryClient {
 public:
  // For the repository `repo` ("host[:port]/path"), with `auth`.
  RegistryClient(std::string repo, RegistryAuth auth);
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  // Whether `repo` names a registry this client can speak to: one with a
  // host of its own (the public registry is left to the engine).
  static bool Reaches(const std::string& repo);

  // Streams the single layer of the image REPO:TAG, as the registry holds
  // it, into `sink` (which returns false to stop), checking it against its
  // digest. *found is false, and there is no error, when the registry has
  // no such tag.
  Status FetchLayer(const std::string& tag, const std::function<bool(std::string_view)>& sink,
                    bool* found);

  // Pushes the tar read from `layer` as the image REPO:TAG of that one
  // layer (an OCI image any engine can pull).
  Status PushLayer(const std::string& tag, StreamSource* layer);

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
  std::string authorization_;  // the header that answered the challenge
  void* handle_;               // CURL*, reused for its connection
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_REGISTRY_CLIENT_H_
