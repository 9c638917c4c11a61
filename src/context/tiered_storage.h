// Where a cached step's entry or image is looked for, in order: the local
// store, then the shared cache (--cache), spoken to directly, then through
// the engine. A way that cannot be reached is left for the next one; a
// shared cache that fails is warned about once in a run, and not asked
// again in it: the build goes on without it.
#ifndef QUILLBECK_CONTEXT_TIERED_STORAGE_H_
#define QUILLBECK_CONTEXT_TIERED_STORAGE_H_

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache_store.h"
#include "cache/entry_storage.h"
#include "context/shared_cache.h"
#include "engine/engine_client.h"
#include "log/step_log.h"
#include "util/status.h"

namespace qbk {

// Where an entry or an image was found. What the calls say goes to the
// step's log they are given (the process's own by default).
//
// Thread safety: every call may be made from several threads at once, as
// the ways to the shared cache allow; the warning is said once, by one.
enum class Tier { kNone, kLocal, kShared };

class TieredStorage {
 public:
  // The local store `local`, and the shared cache `shared` behind it (null:
  // none); the images of wraps live in the engine of `client`. None is
  // owned; each outlives this.
  TieredStorage(CacheStore* local, EngineClient* client, SharedCache* shared = nullptr);
  // The same with the shared cache of `repo` reached by `ways`, asked in
  // that order, and its images by `images` (null: images are not shared).
  TieredStorage(CacheStore* local, EngineClient* client, std::string repo,
                std::vector<EntryStorage*> ways, EngineRegistry* images)
      : local_(local),
        client_(client),
        repo_(std::move(repo)),
        ways_(std::move(ways)),
        images_(images) {}
  TieredStorage(const TieredStorage&) = delete;
  TieredStorage& operator=(const TieredStorage&) = delete;

  // Whether the shared cache is asked: there is one, not given up in this
  // run.
  bool shared() const { return !ways_.empty() && !warned_.load(); }
  // The shared cache's repository; "" without one.
  const std::string& repo() const { return repo_; }
  // A tier as the log names it: "the local cache", "the shared cache
  // [REPO]".
  std::string Name(Tier tier) const;

  // Where the entry `key` is, found without fetching it: kLocal, else
  // kShared where the shared cache says it holds it, else kNone, with
  // *known false when the shared cache cannot tell short of a pull. A
  // failure is returned, with no warning (a dry run asks so).
  Status Has(const std::string& key, Tier* where, bool* known);
  // Makes the entry `key` one of the local store, from the first tier that
  // holds it: *from (kNone: none does). A failure of the shared cache is
  // warned about (once a run) and returned; nothing is then found.
  Status Get(const std::string& key, Tier* from, const StepLog& log = StepLog());
  // Sends the local entries `keys` to the shared cache, each once: with
  // `only_missing`, only those it says it lacks (a step that hit locally
  // seeds a registry new to its entry). Each one sent is said at debug
  // level ("Cache: sent [KEY] to [REPO]"); a failure is warned about (once
  // a run), ends the sending and is returned.
  Status Put(const std::vector<std::string>& keys, bool only_missing,
             const StepLog& log = StepLog());

  // The same for the image a cached wrap made under `key`: the local image
  // when the engine still has it, else the shared cache's, which GetImage
  // pulls, names repo:tag and keeps locally under `key`. *id is the image's
  // ID (HasImage: of the local one; "" for the shared cache's); with kNone,
  // the ID recorded locally that the engine no longer has ("" for none).
  Status HasImage(const std::string& key, Tier* where, bool* known, std::string* id);
  Status GetImage(const std::string& key, const std::string& repo, const std::string& tag,
                  std::string* id, Tier* from, const StepLog& log = StepLog());
  Status PutImage(const std::string& image_id, const std::string& key, bool only_missing,
                  const StepLog& log = StepLog());

 private:
  // Asks each way to the shared cache in turn: the next one when a way was
  // found it cannot be reached.
  Status EachWay(const std::function<Status(EntryStorage*)>& call);
  // Whether the shared cache says it holds `key`; *known as for Has.
  Status SharedHas(const std::string& key, Presence* presence);
  // The image recorded locally under `key`, when the engine still has it.
  bool LocalImage(const std::string& key, std::string* id) const;
  // After the shared cache failed with `s`: its one warning in the run.
  void Failed(const Status& s, const StepLog& log);

  CacheStore* local_;
  EngineClient* client_;
  std::string repo_;
  std::vector<EntryStorage*> ways_;
  EngineRegistry* images_;
  std::atomic<bool> warned_{false};  // said once, by one thread
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_TIERED_STORAGE_H_
