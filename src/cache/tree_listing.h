// What a cached step's key reads of a tree: every entry's path, kind, mode
// and content (a file's digest, a link's target), never its times, so that
// a fresh copy of the same tree lists the same.
#ifndef QUILLBECK_CACHE_TREE_LISTING_H_
#define QUILLBECK_CACHE_TREE_LISTING_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/status.h"

namespace qbk {

struct ListedEntry {
  std::string path;  // relative to the root, "/"-separated
  // "f MODE SHA256" (a file), "d MODE" (a folder), "l TARGET" (a symbolic
  // link, never followed), "o MODE" (anything else); MODE in octal, the
  // permission bits with setuid, setgid and sticky.
  std::string state;
  bool operator==(const ListedEntry&) const = default;
};

// What listings knew of the files they read, by absolute path: a file whose
// inode, size, modification and change times are all as they were, and
// that had not been modified in the second before it was read, is taken as
// it was without being read again, as git's index does. Cheap to keep
// whole: a few dozen bytes a file.
class FileStats {
 public:
  struct Known {
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t seen_ns = 0;  // the wall clock when it was read
    std::string state;    // as ListedEntry::state
  };

  // The state known for the file at `path` with the status `st`, or null.
  const std::string* Find(const std::string& path, const struct stat& st) const;
  // Remembers the state of the file at `path`, read now with status `st`.
  void Remember(const std::string& path, const struct stat& st, const std::string& state);
  // Whether anything was remembered since it was made or read.
  bool changed() const { return changed_; }

  // One JSON text of it all, and back; a text that cannot be read gives an
  // empty set.
  std::string Encode() const;
  static FileStats Decode(const std::string& text);

 private:
  std::map<std::string, Known> files_;
  bool changed_ = false;
};

// Lists the tree under `root`, sorted by path. With `included` empty, every
// entry; otherwise only those whose path, or the path of a folder above
// them, matches one of the patterns (fnmatch(3) with FNM_PATHNAME: "*"
// stays within a folder; a plain path names itself). Entries at or below a
// path of `excluded` are left out. Fails with "cannot read [PATH]: REASON".
// With `stats`, files it knows are not read again, and what is read is
// remembered there.
Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, std::vector<ListedEntry>* out,
                FileStats* stats = nullptr);

// The paths of `paths` under `root`: what is there of each (an output may
// be a file or a folder) as ListTree lists it, the path itself included;
// nothing for a path that is not there.
Status ListPaths(const std::string& root, const std::vector<std::string>& paths,
                 std::vector<ListedEntry>* out, FileStats* stats = nullptr);

// One digest of a whole listing.
std::string ListingDigest(const std::vector<ListedEntry>& listing);

// The first path, in order, where `now` differs from `before`, with how:
// "the input [P] changed" (or "is new", "was removed") with `what` for
// "input"; "" when they are the same.
std::string FirstChange(const std::vector<ListedEntry>& before, const std::vector<ListedEntry>& now,
                        const char* what);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_TREE_LISTING_H_
