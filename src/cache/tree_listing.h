// What a cached step's key reads of a tree: every entry's path, kind, mode
// and content (a file's digest, a link's target), never its times, so that
// a fresh copy of the same tree lists the same.
#ifndef QUILLBECK_CACHE_TREE_LISTING_H_
#define QUILLBECK_CACHE_TREE_LISTING_H_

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

// Lists the tree under `root`, sorted by path. With `included` empty, every
// entry; otherwise only those whose path, or the path of a folder above
// them, matches one of the patterns (fnmatch(3) with FNM_PATHNAME: "*"
// stays within a folder; a plain path names itself). Entries at or below a
// path of `excluded` are left out. Fails with "cannot read [PATH]: REASON".
Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, std::vector<ListedEntry>* out);

// The paths of `paths` under `root`: what is there of each (an output may
// be a file or a folder) as ListTree lists it, the path itself included;
// nothing for a path that is not there.
Status ListPaths(const std::string& root, const std::vector<std::string>& paths,
                 std::vector<ListedEntry>* out);

// One digest of a whole listing.
std::string ListingDigest(const std::vector<ListedEntry>& listing);

// The first path, in order, where `now` differs from `before`, with how:
// "the input [P] changed" (or "is new", "was removed") with `what` for
// "input"; "" when they are the same.
std::string FirstChange(const std::vector<ListedEntry>& before, const std::vector<ListedEntry>& now,
                        const char* what);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_TREE_LISTING_H_
