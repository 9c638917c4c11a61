// What a cached step's key reads of a tree: every entry's path, kind, mode,
// owner, group, extended attributes and content (a file's digest, a link's
// target), never its times, so that a fresh copy of the same tree lists the
// same.
//
// A listing is never held whole: it is walked in path order (byte order of
// the whole path) and passed through a digest, compared with the listing
// an earlier walk kept, and kept for the next one, an entry at a time.
// What was kept also says what each file's status was when its content was
// read: a file whose inode, size, modification and change times are all as
// they were, and that had not been modified in the second before it was
// read, is taken as it was without being read again, as git's index does.
#ifndef QUILLBECK_CACHE_TREE_LISTING_H_
#define QUILLBECK_CACHE_TREE_LISTING_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/sha256.h"
#include "util/env.h"
#include "util/status.h"

namespace qbk {

struct ListedEntry {
  std::string path;  // relative to the root, "/"-separated
  // "f MODE DIGEST" (a file; DIGEST as FileDigest makes it), "d MODE" (a
  // folder), "l TARGET" (a symbolic link, never followed), "o MODE"
  // (anything else); MODE in octal, the permission bits with setuid, setgid
  // and sticky.
  std::string state;
  // For a file: its status when its content was read, and when that was
  // (the wall clock); zero for the others.
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t seen_ns = 0;
  // "UID:GID", then for each extended attribute in name order " SIZE:NAME="
  // and the digest of its value (SIZE: the name's length). The SELinux
  // label is left out: it is the host's policy, and the engine relabels a
  // bind's files.
  std::string meta{};
};

// The name a file is written under beside `path` before it is renamed
// there: "PATH.tmp-PID-RANDOM", so that what a killed process left is told
// by its process ID.
std::string TempPathBeside(const std::string& path);

// Makes the file `tmp` (from TempPathBeside) with the access `access`
// (O_WRONLY or O_RDWR), the owner's only (mode 0600 whatever the umask),
// and locks it (flock) while it is open, so that a
// process of another PID namespace sharing the store never takes it for
// what a killed one left. The descriptor, or -1 with errno set.
int CreateTempFile(const std::string& tmp, int access);

// Whether the temporary file `name` is from TempPathBeside and its process
// is gone.
bool TempWriterGone(const char* name);

// Whether no process of ID `pid` is there (in this PID namespace).
bool ProcessGone(long pid);

// Whether a live writer holds the file `name` in the folder `dir_fd` (made
// by CreateTempFile) open.
bool TempFileHeld(int dir_fd, const char* name);

// Whether the file now of status `st` still holds what it held when it was
// read as `known` says: the same inode, size, modification and change
// times, and not modified in the second before it was read (it may have
// changed again since within the same time stamp).
bool SameFileStatus(const ListedEntry& known, const struct stat& st);

// Sets *line to the line of an entry in a listing's digest:
// "LEN:PATH LEN:STATE\n", or "LEN:PATH LEN:STATE LEN:META\n" with `meta`,
// so that no two listings share their lines.
void DigestLine(const std::string& path, const std::string& state, std::string* line,
                const std::string* meta = nullptr);

// A kept listing, read in order a record at a time. A file that is missing
// reads as empty; one that is damaged reads as ending where it is damaged.
class ListingReader {
 public:
  explicit ListingReader(const std::string& path);
  ~ListingReader();
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

  // The next entry; false at the end.
  bool Next(ListedEntry* out);

 private:
  bool Fill(size_t want);

  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

// A listing being kept: written beside `path`, and there only once
// committed; dropped when not.
class ListingWriter {
 public:
  explicit ListingWriter(std::string path);
  ~ListingWriter();
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  void Add(const ListedEntry& e);
  // Ends the writing; false when it failed. What was written can be read
  // at written() until the writer is dropped.
  bool Close();
  // Renames what was written into place. Fails with "cannot write [PATH]:
  // REASON".
  Status Commit();
  const std::string& written() const { return tmp_; }

 private:
  bool Flush();

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  int err_ = 0;
  bool committed_ = false;
  std::string buf_;
};

// One walk of a tree.
struct ListingPass {
  // The listing an earlier walk kept, or null: its files are not read
  // again while their status is the same, and the walk finds the first
  // difference from it.
  ListingReader* last = nullptr;
  // Where the listing as it is now is kept, or null.
  ListingWriter* next = nullptr;
  // Every entry, in order, when not null (for tests and small listings).
  std::vector<ListedEntry>* entries = nullptr;
  // Called with every entry, in order, when set.
  std::function<void(const ListedEntry&)> each;
  // What an entry is called in `first_change`.
  const char* what = "input";
  // For ListTree, when not null: patterns, as `included` reads them, of
  // entries left out with all that is below them.
  const std::vector<std::string>* exclude_patterns = nullptr;
  // Where a new entry counts in `first_added`: paths (each with what is
  // below it); null for everywhere.
  const std::vector<std::string>* added_in = nullptr;
  // When set, a file of `last` within `added_in` whose inode, size or
  // modification time is not as `last` says counts as changed even when
  // its content is the same: it may have been changed and changed back
  // while something read it.
  bool moved_is_change = false;
  // Whose wall clock tells when a file was read: one changed within a
  // second of that is read again by the next walk. Not owned.
  const Env* env = RealEnv();
  // How many threads read the content of files at once: 0 for as many as
  // the processors this process may run on, at most 4; 1 for the walking
  // thread alone. The listing is the same.
  size_t readers = 0;

  // The digest of the whole listing.
  std::string digest;
  // The first path, in order, where the listing differs from `last`, with
  // how: "the input [P] changed" (or "is new", "was removed"); "" when
  // they are the same or there is no `last`.
  std::string first_change;
  // The path `first_change` names ("" when none).
  std::string first_change_path;
  // As `first_change`, the first entry of `last` that changed or was
  // removed ("the input [P] changed", "... was removed"), and the first
  // new one within `added_in` ("the input [P] is new"); "" when none.
  std::string first_altered;
  std::string first_added;
  // Whether a file's content was read (it was not known as it is).
  bool read_files = false;
  // The patterns of `included` (ListTree) that matched no entry, in order.
  std::vector<std::string> unmatched;
};

// Walks the tree under `root`. With `included` empty, every entry;
// otherwise only those whose path, or the path of a folder above them,
// matches one of the patterns (fnmatch(3) with FNM_PATHNAME: "*" stays
// within a folder; a plain path names itself; "." matches every entry).
// Patterns are taken as written: clean them first (CleanPath). Entries at or below a path
// of `excluded` are left out, and so is a restore's staging folder
// (".quillbeck-restore-*" in the root). Fails with "cannot read [PATH]:
// REASON", or with Status::Interrupted() when the run is interrupted while
// a file is read.
Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, ListingPass* pass);

// Walks the paths of `paths` under `root`: what is there of each (an
// output may be a file or a folder), the path itself included; nothing
// for a path that is not there, nor for one below another of them.
Status ListPaths(const std::string& root, const std::vector<std::string>& paths, ListingPass* pass);

// Walks the single file or link `path`, listed with an empty path.
Status ListFile(const std::string& path, ListingPass* pass);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_TREE_LISTING_H_
