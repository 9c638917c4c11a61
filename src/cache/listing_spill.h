// The entries a walk of a tree (tree_listing.h) keeps waiting behind a big
// file being read, beyond those it holds in memory. Used by one thread.
#ifndef QUILLBECK_CACHE_LISTING_SPILL_H_
#define QUILLBECK_CACHE_LISTING_SPILL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/tree_listing.h"
#include "util/status.h"

namespace qbk {

// How an entry of the last listing differs from the walk, before an entry
// waiting: one of these two texts, by address.
inline constexpr char kIsNew[] = "is new";
inline constexpr char kWasRemoved[] = "was removed";

// An entry whose place in the listing is taken, waiting for its turn: for
// the digest of its file, or for those before it.
struct WaitingEntry {
  // How the last listing differed before it, in order: kIsNew or
  // kWasRemoved, and the path.
  std::vector<std::pair<const char*, std::string>> changes;
  ListedEntry entry;     // of a file being read: its state but the digest
  bool reading = false;  // its digest is the oldest the pool has not given
  bool changed = false;  // it differs from the last listing's entry
  bool known = false;    // the last listing has it, with `known_state`
  std::string known_state;
  Status error;  // the walk ends here
};

// Entries waiting beyond those a walk holds in memory, in order, in an
// unnamed file of the temporary folder: behind a big file being read,
// the walk goes on while its memory stays small. Without such a file they
// are held in memory, up to a bound.
class EntrySpill {
 public:
  EntrySpill() = default;
  ~EntrySpill();
  EntrySpill(const EntrySpill&) = delete;
  EntrySpill& operator=(const EntrySpill&) = delete;

  bool empty() const { return count_ == 0; }
  // Whether what it holds in memory is past the bound: no file takes it.
  bool full() const { return out_.size() + in_.size() >= kMostHeld; }

  // Keeps `p` (without an error) after those it keeps.
  void Put(const WaitingEntry& p);

  // The oldest it keeps, which it keeps no more. Not when empty. Fails
  // with "cannot read [FOLDER]: REASON" when its file cannot be read.
  Status Take(WaitingEntry* p);

  // Keeps nothing (its file is written over).
  void Clear();

 private:
  static constexpr size_t kChunk = 16 << 10;
  static constexpr size_t kMostHeld = 1 << 20;

  void PutNumber(uint64_t n);
  void PutText(const std::string& t);

  // Moves what is held in memory to the file. Once the file cannot be
  // made or written, what comes is held in memory (what it has stays
  // readable).
  void Write();

  // Whether `n` bytes are there to be read at in_pos_: read from the file,
  // then from memory.
  bool Have(size_t n);

  int fd_ = -1;
  bool unwritable_ = false;
  size_t count_ = 0;
  std::string out_;  // kept after what the file holds
  off_t end_ = 0;    // what the file holds
  off_t read_ = 0;   // of it, read into in_
  std::string in_;
  size_t in_pos_ = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_LISTING_SPILL_H_
