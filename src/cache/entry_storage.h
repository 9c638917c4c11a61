// A place that holds cache entries by key: the local store, or a registry
// reached one way or another. Every entry travels through the local store:
// a storage is made with the local store it brings entries to and sends
// them from, and an entry is restored from there alone.
//
// Errors are values: a call that fails returns why, and a storage that
// found it cannot be reached the way it speaks to it says so through
// reachable(), for good, so that the next way to the same place is asked
// (TieredStorage holds that order). A failure that another way would only
// repeat (a bound broken, the local store full, an interruption) leaves it
// reachable.
#ifndef QUILLBECK_CACHE_ENTRY_STORAGE_H_
#define QUILLBECK_CACHE_ENTRY_STORAGE_H_

#include <string>

#include "log/qlog.h"
#include "util/status.h"

namespace qbk {

// Whether a storage holds an entry, as asked without fetching it.
enum class Presence {
  kThere,
  kMissing,
  kUnknown,  // it cannot be told short of fetching the entry
};

class EntryStorage {
 public:
  virtual ~EntryStorage() = default;

  // Whether the entry `key` is there, asked with one request at most and
  // without fetching it; *presence is kUnknown where that cannot be told.
  virtual Status Has(const std::string& key, Presence* presence) = 0;
  // Makes the entry `key` one of the local store, checked against its
  // digest. Sets *found to false, and is no error, when there is no such
  // entry; nothing is left in the local store of an entry not found.
  virtual Status Get(const std::string& key, bool* found) = 0;
  // Sends the local store's entry `key` here. Sets *sent to false, and is
  // no error, when the local store has no such entry. What the sending
  // logs goes to `debug`, the logger of the step that sends.
  virtual Status Put(const std::string& key, const Logger& debug, bool* sent) = 0;
  // False once a call found that the storage cannot be reached this way;
  // it is not asked again.
  virtual bool reachable() const { return true; }
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_ENTRY_STORAGE_H_
