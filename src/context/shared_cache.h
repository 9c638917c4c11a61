// Cache entries shared through a registry (--cache REPO): each entry is an
// image REPO:KEY holding one file, /entry, pushed after a step recorded it
// and pulled when the local store lacks a key; a cached wrap's image is
// pushed as REPO:KEY itself. Entries are sent to and read from the registry
// directly (RegistryClient), with the credentials found as for pull and
// push; where that cannot be done (the public registry, one the engine is
// told to reach otherwise), through the engine, which keeps nothing of it
// afterwards: the images and the container used are removed on every way
// out. Images always go through the engine.
//
// What the registry sends is untrusted: bounded in time and size (see
// RegistryClient), an entry by what the store may hold, however it is
// compressed. A registry past a bound is not asked again another way; only
// the engine's "not found" to a pull is a miss.
//
// Thread safety: once set up (set_direct, set_limits), every operation may
// be called from several threads at once. The registry spoken to directly
// serves one operation at a time (RegistryClient is used by one thread at
// a time): the others wait for it; what goes through the engine runs side
// by side.
#ifndef QUILLBECK_CONTEXT_SHARED_CACHE_H_
#define QUILLBECK_CONTEXT_SHARED_CACHE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "cache/cache_store.h"
#include "context/registry_client.h"
#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

class SharedCache {
 public:
  // Shares through the repository `repo` ("registry:5000/team/cache"),
  // reached by `client` (not owned) with credentials from `credentials`.
  SharedCache(EngineClient* client, CredentialSource credentials, std::string repo)
      : client_(client), credentials_(std::move(credentials)), repo_(std::move(repo)) {}
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  // Whether entries may be sent to the registry directly (by default they
  // are, where it can be reached so); off, everything goes through the
  // engine.
  void set_direct(bool direct) { direct_allowed_ = direct; }
  // The bounds the registry is held to when spoken to directly.
  void set_limits(const RegistryLimits& limits) { limits_ = limits; }
  // Whether speaking to the registry directly failed (the engine's way is
  // taken since).
  bool direct_failed() const { return direct_failed_; }

  const std::string& repo() const { return repo_; }

  // Pushes the local entry `key` of `store` as REPO:KEY; *sent (when not
  // null): whether there was one to push.
  Status Push(CacheStore* store, const std::string& key, bool* sent = nullptr);
  // Whether the registry is known to lack REPO:KEY (an entry or an image),
  // asked with one request where it is spoken to directly; *lacks is
  // false, and it is no error, where it is not (through the engine, asking
  // costs a pull).
  // *known (when not null): whether it could be asked.
  Status Lacks(const std::string& key, bool* lacks, bool* known = nullptr);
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
  std::atomic<bool> warned{false};

 private:
  Status Auth(RegistryAuth* auth) const;
  // Pulls REPO:KEY; *there false, and no error, when the registry lacks it.
  Status PullKey(const std::string& key, bool* there);
  // The registry spoken to directly, or null when it cannot be. The caller
  // holds direct_mu_ while it is made and used.
  RegistryClient* Direct();
  // *unreached: the registry could not be spoken to directly.
  Status FetchDirect(RegistryClient* direct, CacheStore* store, const std::string& key, bool* found,
                     bool* unreached);
  Status FetchThroughEngine(CacheStore* store, const std::string& key, bool* found);
  // Push, of an entry the store holds.
  Status PushEntry(CacheStore* store, const std::string& key);
  Status PushThroughEngine(CacheStore* store, const std::string& key);

  EngineClient* client_;
  CredentialSource credentials_;
  std::string repo_;
  RegistryLimits limits_;
  bool direct_allowed_ = true;
  std::atomic<bool> direct_failed_{false};  // once it failed, the engine is asked
  std::mutex direct_mu_;
  std::unique_ptr<RegistryClient> direct_;  // guarded by direct_mu_
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_SHARED_CACHE_H_
