// Cache entries shared through a registry (--cache REPO): each entry is an
// image REPO:KEY holding one file, /entry, pushed after a step recorded it
// and pulled when the local store lacks a key; a cached wrap's image is
// pushed as REPO:KEY itself. Everything goes through the engine, with the
// credentials found as for pull and push. The engine keeps nothing of it
// afterwards: the images and the container used are removed on every way
// out.
#ifndef QUILLBECK_CONTEXT_SHARED_CACHE_H_
#define QUILLBECK_CONTEXT_SHARED_CACHE_H_

#include <string>

#include "auth/auth.h"
#include "cache/cache_store.h"
#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

class SharedCache {
 public:
  // Shares through the repository `repo` ("registry:5000/team/cache"),
  // reached by `client` (not owned) with credentials from `credentials`.
  SharedCache(EngineClient* client, CredentialSource credentials, std::string repo)
      : client_(client), credentials_(std::move(credentials)), repo_(std::move(repo)) {}

  const std::string& repo() const { return repo_; }

  // Pushes the local entry `key` of `store` as REPO:KEY.
  Status Push(CacheStore* store, const std::string& key);
  // Pulls REPO:KEY into `store` as the entry `key`. Sets *found to false,
  // and is no error, when the registry has no such entry.
  Status Fetch(CacheStore* store, const std::string& key, bool* found);

  // The same for images: pushes `image_id` (which keeps its other names)
  // as REPO:KEY; pulls REPO:KEY, names it repo:tag and stores its ID in
  // *image_id ("" when the registry has none).
  Status PushImage(const std::string& image_id, const std::string& key);
  Status FetchImage(const std::string& key, const std::string& repo, const std::string& tag,
                    std::string* image_id);

  // After a failure of the registry: whether one was already warned about
  // in this run (a registry that is down is said once).
  bool warned = false;

 private:
  Status Auth(RegistryAuth* auth) const;
  // Pulls REPO:KEY; *there false, and no error, when the registry lacks it.
  Status PullKey(const std::string& key, bool* there);

  EngineClient* client_;
  CredentialSource credentials_;
  std::string repo_;
};

// Whether a pull's error says the registry lacks the name (not that the
// registry failed).
bool IsUnknownToTheRegistry(const Status& s);

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_SHARED_CACHE_H_
