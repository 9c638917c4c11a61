// The local store of cached steps: entries that hold a step's outputs under
// its key, and for each step in each working directory the state its last
// successful run left. A folder that needs no set-up, by default
// $XDG_CACHE_HOME/quillbeck (or ~/.cache/quillbeck); removing it clears
// the cache.
//
//   entries/KEY.entry   "qbkentry1 SHA256\n", then a tar of the outputs;
//                       SHA256 is the digest of the tar
//   state/ID.json       a StepState
//   listings/NAME       a listing kept between runs (ListingWriter)
//   images/KEY          the ID of the image a cached wrap made
//
// Its folders are of mode 0700 and its files 0600, whatever the umask: a
// state keeps the digests of a step's settings, never their values.
//
// Every file is written beside its place and renamed into it, so that
// processes sharing a store never see half a file; every entry is checked
// against its digest, through the same open file, before a byte of it is
// restored. An entry is untrusted input: a restore writes only below the
// step's outputs, never through a symbolic link, never a device, never a
// setuid or setgid bit, never a symbolic link that leads out of the working
// directory, and never more than the store's limit, a sparse file counted
// at its full size.
#ifndef QUILLBECK_CACHE_CACHE_STORE_H_
#define QUILLBECK_CACHE_CACHE_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/entry_storage.h"
#include "cache/tree_listing.h"
#include "util/env.h"
#include "util/status.h"

namespace qbk {

// What the last successful run of a step left in a working directory.
// How the states and keys of this version are made: a state of another
// format is known as such, and its key never matches. 3: a big file's
// digest is made of its pieces' (FileDigest).
inline constexpr char kStateFormat[] = "3";

struct StepState {
  std::string image_id;
  // The step's canonical description, each value as its digest.
  std::string description;
  std::string key_before;  // the key it ran under
  std::string key_after;   // the key of the tree as it left it
  std::string outputs;     // the digest of the listing of its outputs as it left them
  // kStateFormat when this version wrote it (SaveState writes it so).
  std::string format;
};

// As an EntryStorage, the local store is the one every other brings its
// entries to: Has and Get find an entry where it lies, and Put has nothing
// to send (an entry is made here by Record or Install).
class CacheStore : public EntryStorage {
 public:
  // The size the entries may take together, by default.
  static constexpr uint64_t kDefaultLimitBytes = uint64_t{2} << 30;

  // A store in `dir` (made on first write) whose entries never take more
  // than `limit_bytes` together: the oldest used are dropped first. The
  // wall clock of `env` (not owned; outlives the store) tells the age of
  // what killed writers left.
  CacheStore(std::string dir, uint64_t limit_bytes, const Env* env = RealEnv())
      : dir_(std::move(dir)), limit_(limit_bytes), env_(env) {}
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // The store of `env`: its folder from XDG_CACHE_HOME or HOME, its limit
  // from QUILLBECK_CACHE_SIZE (in MiB), its clock. Fails when neither
  // variable names a folder, or the size is not a whole number. `env` must
  // outlive the store.
  static Status ForEnv(const Env& env, std::unique_ptr<CacheStore>* out);

  const std::string& dir() const { return dir_; }
  // The size the entries may take together: no entry is larger.
  uint64_t limit() const { return limit_; }

  // Records the outputs `outputs` (paths under `work_dir`) as the entry
  // `key`, and under `alias` too when it differs.
  // Fails with "cannot read [PATH]: REASON", "cannot write [PATH]:
  // REASON" (the system's error, as "no space left on device"), or with
  // Status::Interrupted() when the run is interrupted; nothing is kept then.
  Status Record(const std::string& work_dir, const std::vector<std::string>& outputs,
                const std::string& key, const std::string& alias);

  // Restores the entry `key` into `work_dir`: each output made exactly as
  // recorded (one that was not there is removed) in a staging folder
  // beside them (".quillbeck-restore-PID-RANDOM", never listed), then each
  // swapped into place whole. Sets *found to false, and changes nothing,
  // when there is no such entry. A damaged entry is removed and fails with
  // "the cache entry [KEY] is damaged: WHY". Interrupted before the swap,
  // it changes nothing and fails with Status::Interrupted(); staging
  // folders of killed processes are removed by the next restore there.
  Status Restore(const std::string& key, const std::string& work_dir,
                 const std::vector<std::string>& outputs, bool* found);

  // EntryStorage: whether the entry `key` can be read here; *found and
  // *presence say so, and *sent is always false.
  Status Has(const std::string& key, Presence* presence) override;
  Status Get(const std::string& key, bool* found) override;
  Status Put(const std::string& key, const Logger& debug, bool* sent) override;

  // Where the entry `key` lies (whether it is there or not).
  std::string EntryPath(const std::string& key) const;
  // A new path beside the entry `key` to write an entry into, for Install.
  std::string NewEntryPath(const std::string& key);
  // Makes the entry written at `path` (by NewEntryPath) the entry `key`,
  // once checked against its digest; a damaged one is removed and fails
  // with "the cache entry [KEY] is damaged: WHY".
  Status Install(const std::string& key, const std::string& path);

  // Where the listing `name` is kept (whether it is there or not).
  std::string ListingPath(const std::string& name) const;
  // Makes the folder of the listings, for a ListingWriter to write there.
  void MakeListingFolder();

  // The ID of the image a cached wrap made under `key`; "" when none.
  std::string LoadImage(const std::string& key) const;
  Status SaveImage(const std::string& key, const std::string& image_id);

  // The state stored under `id` (the listings of what it read and left
  // are kept apart); *found false when there is none or it cannot be read.
  // A state of another format than kStateFormat has no keys.
  void LoadState(const std::string& id, StepState* out, bool* found) const;
  Status SaveState(const std::string& id, const StepState& state);

  // Removes what writers that were killed left: files whose process is
  // gone, and any left a day ago or more by the Env's wall clock. Makes
  // nothing.
  void RemoveLeftovers();

 private:
  // Makes the folder `name` of the store, and the store, only its owner's.
  Status MakeFolder(const std::string& name) const;

  // Drops the oldest entries while all of them take more than the limit,
  // and what RemoveLeftovers removes.
  void Trim();

  std::string dir_;
  uint64_t limit_;
  const Env* env_;
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_CACHE_STORE_H_
