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
// Each way is an EntryStorage of its own (DirectRegistry, EngineRegistry),
// bringing entries to one local store; TieredStorage asks them in turn.
#ifndef QUILLBECK_CONTEXT_SHARED_CACHE_H_
#define QUILLBECK_CONTEXT_SHARED_CACHE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "cache/cache_store.h"
#include "cache/entry_storage.h"
#include "context/registry_client.h"
#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

// The registry of REPO spoken to directly. It is reachable while speaking
// to it directly is allowed, its host can be reached so (RegistryClient::
// Reaches), its credentials are found, and no call failed in a way the
// engine's way may not (a bound broken, the local store full and an
// interruption leave it reachable).
//
// Thread safety: every call may be made from several threads; the client
// serves one call at a time (RegistryClient is one thread's at a time),
// and the others wait for it.
class DirectRegistry : public EntryStorage {
 public:
  DirectRegistry(CacheStore* store, CredentialSource credentials, std::string repo)
      : store_(store), credentials_(std::move(credentials)), repo_(std::move(repo)) {}
  ~DirectRegistry() override;
  DirectRegistry(const DirectRegistry&) = delete;
  DirectRegistry& operator=(const DirectRegistry&) = delete;

  void set_allowed(bool allowed) { allowed_ = allowed; }
  void set_limits(const RegistryLimits& limits) { limits_ = limits; }
  // Whether a call failed so that the engine's way is taken since.
  bool failed() const { return failed_.load(); }

  // Has asks for the tag REPO:KEY with one request.
  Status Has(const std::string& key, Presence* presence) override;
  Status Get(const std::string& key, bool* found) override;
  Status Put(const std::string& key, const Logger& debug, bool* sent) override;
  bool reachable() const override;

 private:
  // The client, made on first use; null, with *s the reason, when the
  // credentials cannot be found (then it is not reachable).
  RegistryClient* Client(Status* s);
  // After a call failed with `s`: whether it leaves the registry
  // reachable, and so stops it being asked the engine's way.
  Status Failed(const Status& s, bool unreached);
  // Whether the client gave the registry up: *s is then the failure that
  // did. A registry given up, by a call another thread made while this one
  // waited for mu_, is asked nothing more. Under mu_.
  bool GivenUp(Status* s) const;

  CacheStore* store_;
  CredentialSource credentials_;
  std::string repo_;
  RegistryLimits limits_;
  bool allowed_ = true;
  std::atomic<bool> failed_{false};
  std::mutex mu_;    // held by each call, around the client
  Status given_up_;  // the failure that gave the registry up, under mu_
  std::unique_ptr<RegistryClient> client_;
};

// The registry of REPO through the engine, which keeps nothing of it
// afterwards. It cannot tell whether it has an entry short of pulling it:
// Has says kUnknown. Images go only this way.
class EngineRegistry : public EntryStorage {
 public:
  // Reached by `client` (not owned).
  EngineRegistry(EngineClient* client, CacheStore* store, CredentialSource credentials,
                 std::string repo)
      : client_(client),
        store_(store),
        credentials_(std::move(credentials)),
        repo_(std::move(repo)) {}
  EngineRegistry(const EngineRegistry&) = delete;
  EngineRegistry& operator=(const EngineRegistry&) = delete;

  Status Has(const std::string& key, Presence* presence) override;
  Status Get(const std::string& key, bool* found) override;
  Status Put(const std::string& key, const Logger& debug, bool* sent) override;

  // Pushes `image_id` (which keeps its other names) as REPO:KEY.
  Status PushImage(const std::string& image_id, const std::string& key);
  // Pulls REPO:KEY, names it repo:tag and stores its ID in *image_id (""
  // when the registry has none).
  Status FetchImage(const std::string& key, const std::string& repo, const std::string& tag,
                    std::string* image_id);

 private:
  // Pulls REPO:KEY; *there false, and no error, when the registry lacks it.
  Status PullKey(const std::string& key, bool* there);

  EngineClient* client_;
  CacheStore* store_;
  CredentialSource credentials_;
  std::string repo_;
};

// The registry REPO shared through (--cache), both ways to it, bringing
// entries to one local store.
class SharedCache {
 public:
  // Shares through the repository `repo` ("registry:5000/team/cache"),
  // reached by `client` (not owned) with credentials from `credentials`,
  // bringing entries to `store` (not owned).
  SharedCache(EngineClient* client, CredentialSource credentials, std::string repo,
              CacheStore* store)
      : repo_(repo), direct_(store, credentials, repo), engine_(client, store, credentials, repo) {}
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  // Whether entries may be sent to the registry directly (by default they
  // are, where it can be reached so); off, everything goes through the
  // engine.
  void set_direct(bool direct) { direct_.set_allowed(direct); }
  // The bounds the registry is held to when spoken to directly.
  void set_limits(const RegistryLimits& limits) { direct_.set_limits(limits); }
  // Whether speaking to the registry directly failed (the engine's way is
  // taken since).
  bool direct_failed() const { return direct_.failed(); }

  const std::string& repo() const { return repo_; }
  DirectRegistry* direct() { return &direct_; }
  EngineRegistry* engine() { return &engine_; }

 private:
  std::string repo_;
  DirectRegistry direct_;
  EngineRegistry engine_;
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_SHARED_CACHE_H_
