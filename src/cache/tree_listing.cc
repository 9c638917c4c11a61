#include "cache/tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cache/digest_pool.h"
#include "cache/file_digest.h"
#include "cache/listing_spill.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

// A kept listing: the magic, then per entry a fixed part (the lengths of
// its path, state and meta, then its file's status) and the path, state
// and meta. A listing of an earlier version is none: "qbklist3" kept the
// digests of big files made whole, and a file it knows would be taken as
// it was.
constexpr char kListingMagic[] = "qbklist4\n";
constexpr size_t kMagicSize = sizeof(kListingMagic) - 1;
struct RecordHead {
  uint32_t path_size;
  uint32_t state_size;
  uint32_t meta_size;
  uint32_t unused;  // zero
  uint64_t ino;
  uint64_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
  int64_t seen_ns;
};
constexpr uint32_t kMaxField = 1 << 20;
constexpr size_t kBufferSize = 64 << 10;
// Files, or pieces of a big file, read at once by the threads of a walk's
// pool, at most (each costs memory); the size from which a file is read
// there: a smaller one costs less to read on the walking thread than to
// hand over; and how many entries, and files not read yet (each an open
// descriptor), may wait for those before them.
constexpr size_t kMostReaders = 4;
constexpr off_t kPooledSize = 256 << 10;
constexpr size_t kMostWaiting = 128;
constexpr size_t kMostUnread = 64;
// A folder's small files are read ahead, on several threads, kAheadWindow
// entries at a time (each costs memory until its turn), when they have at
// least kAheadFrom to read: a thread for each kAheadPerThread of them, as
// far as the walk's readers go.
constexpr size_t kAheadWindow = 256;
constexpr size_t kAheadFrom = 32;
constexpr size_t kAheadPerThread = 16;
// How often a thread waiting for those reading ahead looks whether it is
// interrupted; and a walk, in entries of a folder.
constexpr std::chrono::milliseconds kLookAgain(50);
constexpr size_t kLookEvery = 256;
const std::vector<std::string> kNone;

std::string Mode(mode_t mode) { return StringPrintf("%o", static_cast<unsigned>(mode & 07777)); }

Status Unreadable(const std::string& path, int err) {
  return Errorf("cannot read [%s]: %s", ForLog(path).c_str(), ErrnoText(err).c_str());
}

// Whether `path` or a folder above it is at or below one of `paths`.
bool Under(const std::string& path, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (path == p ||
        (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Whether `path` itself matches one of `patterns`.
bool MatchesItself(const std::string& path, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// Whether `path`, or a folder above it, matches one of the `n` patterns
// at `patterns`.
bool Matches(const std::string& path, const std::string* patterns, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (patterns[i] == ".") return true;
  }
  for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    for (size_t i = 0; i < n; ++i) {
      if (fnmatch(patterns[i].c_str(), prefix.c_str(), FNM_PATHNAME) == 0) return true;
    }
    if (end == std::string::npos) return false;
  }
}

// Reads the list of `fd`'s extended attributes' names (of `full`, never
// followed, when `fd` is negative), or the value of the one `name` when
// not null, into *out; false with errno set when it cannot.
bool ReadXattr(int fd, const std::string& full, const char* name, std::string* out) {
  char small[512];
  auto call = [&](char* buf, size_t size) {
    if (name == nullptr) {
      return fd >= 0 ? flistxattr(fd, buf, size) : llistxattr(full.c_str(), buf, size);
    }
    return fd >= 0 ? fgetxattr(fd, name, buf, size) : lgetxattr(full.c_str(), name, buf, size);
  };
  ssize_t n = call(small, sizeof small);
  if (n >= 0) {
    out->assign(small, static_cast<size_t>(n));
    return true;
  }
  while (errno == ERANGE) {  // bigger than the buffer: asked its size, then read
    n = call(nullptr, 0);
    if (n < 0) return false;
    out->resize(static_cast<size_t>(n) + 1);
    n = call(out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return true;
    }
  }
  return false;
}

// The owner, group and extended attributes of an entry with status `st`,
// as ListedEntry::meta: read through `fd` when it is open, else by the
// name `full`.
Status Meta(int fd, const std::string& full, const std::string& path, const struct stat& st,
            std::string* out) {
  *out = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  std::string list;
  if (!ReadXattr(fd, full, nullptr, &list)) {
    if (errno == ENOTSUP) return Status::OK();  // a file system without them
    return Unreadable(path, errno);
  }
  if (list.empty()) return Status::OK();
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find('\0', at), list.size());
    if (end > at) names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  std::string value;
  for (const std::string& name : names) {
    if (name == "security.selinux") continue;
    if (!ReadXattr(fd, full, name.c_str(), &value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return Unreadable(path, errno);
    }
    *out += StringPrintf(" %zu:%s=", name.size(), name.c_str());
    *out += Sha256Hex(value);
  }
  return Status::OK();
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool StillKnown(const ListedEntry& known, const struct stat& st) {
  return known.state.compare(0, 2, "f ") == 0 && SameFileStatus(known, st);
}

// Opens the regular file `name` of the folder `dir_fd` (at `path`, and at
// `full` from the current directory), of status `st`, as *fd, and reads
// its meta into *meta and when the reading began (by `env`) into *seen.
// Fails as a walk does, with nothing left open.
Status OpenWithMeta(const Env* env, int dir_fd, const char* name, const std::string& full,
                    const std::string& path, const struct stat& st, std::string* meta,
                    int64_t* seen, int* fd) {
  // When it was read is when reading began: a write while a big file is
  // read, in the time stamp of its last change, is then too close to that
  // change for the file ever to be taken unread.
  *seen = env->WallNanos();
  *fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return Unreadable(path, errno);
  Status s = Meta(*fd, full, path, st, meta);
  if (!s.ok()) close(*fd);
  return s;
}

// Reads the file as OpenWithMeta opens it, and its digest into *digest,
// whole on this thread. Fails as a walk does, or with Status::Interrupted()
// (FileDigestOfFd's, `stop` included).
Status ReadWhole(const Env* env, int dir_fd, const char* name, const std::string& full,
                 const std::string& path, const struct stat& st, const std::atomic<bool>* stop,
                 std::string* meta, std::string* digest, int64_t* seen) {
  int fd;
  Status s = OpenWithMeta(env, dir_fd, name, full, path, st, meta, seen, &fd);
  if (!s.ok()) return s;
  s = FileDigestOfFd(fd, path, static_cast<uint64_t>(st.st_size), digest, stop);
  if (!s.ok() && !s.IsInterrupted()) s = Unreadable(path, EIO);
  close(fd);
  return s;
}

// A file of a folder read ahead of its turn in the walk.
struct Ahead {
  bool read = false;  // false: it is read in its turn
  Status status;
  std::string meta;
  std::string digest;
  int64_t seen = 0;
};

// An entry of a folder being walked.
struct Item {
  std::string key;  // its name, or its name and "/" for what is below it
  size_t name_size;
  bool below;
  struct stat st;
};

// The status of each item, by name in the folder `dir_fd` at `prefix`. A
// big folder is shared with a second thread: on a warm tree the walk is
// mostly the kernel's answers to fstatat.
Status StatAll(int dir_fd, const std::string& prefix, std::vector<Item>* items) {
  auto stat_range = [&](size_t from, size_t to, int* err, size_t* at) {
    for (size_t i = from; i < to; ++i) {
      if (fstatat(dir_fd, (*items)[i].key.c_str(), &(*items)[i].st, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        *at = i;
        return;
      }
    }
  };
  const size_t n = items->size();
  int err = 0, other_err = 0;
  size_t at = 0, other_at = 0;
  std::thread other;
  if (n >= 256) {
    try {
      other = std::thread(stat_range, n / 2, n, &other_err, &other_at);
    } catch (const std::system_error&) {  // no thread to be had: all here
    }
  }
  stat_range(0, other.joinable() ? n / 2 : n, &err, &at);
  if (other.joinable()) other.join();
  if (err == 0 && other_err != 0) {
    err = other_err;
    at = other_at;
  }
  return err == 0 ? Status::OK() : Unreadable(prefix + (*items)[at].key, err);
}

// One walk: entries come in path order and go to the pass. The content of
// files is read on the threads of a pool while the walk goes on; an entry
// goes to the pass once those before it went.
class Walker {
 public:
  // `root`: the path the entries' paths are relative to ("" when they are
  // named whole).
  Walker(std::string root, const std::vector<std::string>& included,
         const std::vector<std::string>& excluded, ListingPass* pass)
      : root_(std::move(root)),
        included_(included),
        excluded_(excluded),
        pass_(pass),
        hit_(included.size(), false),
        unhit_(included.size()),
        readers_(pass->readers != 0 ? pass->readers : DigestPool::ThreadsFor(kMostReaders)) {
    if (pass_->last != nullptr) has_last_ = pass_->last->Next(&last_);
  }

  // Lists the folder open as `fd` (owned), at `path` ("" for the root).
  Status Folder(int fd, const std::string& path) {
    // A walk that reads no file (of folders, or of files it knows) is
    // interrupted too: here, and every kLookEvery entries.
    if (InterruptRequested()) {
      close(fd);
      return Status::Interrupted();
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return Unreadable(path.empty() ? "." : path, errno);
    }
    // A folder's own entry sorts by its name, what is in it by its name
    // and "/": "a", "a-b", "a.c", then "a/x".
    std::vector<Item> items;
    const std::string prefix = path.empty() ? "" : path + "/";
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      // A restore's staging folder is the cache's own.
      if (path.empty() && strncmp(e->d_name, ".quillbeck-restore-", 19) == 0) continue;
      if (!excluded_.empty() && Under(prefix + e->d_name, excluded_)) continue;
      // What is above was not left out, so the path itself decides.
      if (pass_->exclude_patterns != nullptr &&
          MatchesItself(prefix + e->d_name, *pass_->exclude_patterns))
        continue;
      items.push_back({e->d_name, strlen(e->d_name), false, {}});
    }
    Status s = StatAll(dirfd(dir), prefix, &items);
    for (size_t i = 0, n = items.size(); s.ok() && i < n; ++i) {
      if (S_ISDIR(items[i].st.st_mode)) {
        items.push_back({items[i].key + "/", items[i].name_size, true, items[i].st});
      }
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.key < b.key; });
    std::vector<Ahead> ahead;  // of the items from ahead_from
    size_t ahead_from = 0, ahead_end = 0;
    for (size_t i = 0; s.ok() && i < items.size(); ++i) {
      if (i % kLookEvery == kLookEvery - 1 && InterruptRequested()) {
        s = Status::Interrupted();
        break;
      }
      if (i == ahead_end) {
        ahead_from = i;
        ahead_end = ReadAhead(dirfd(dir), prefix, items, i, &ahead);
      }
      const Item& item = items[i];
      const std::string name = item.key.substr(0, item.name_size);
      if (item.below) {
        s = Below(dirfd(dir), name, prefix + name);
      } else if (!S_ISDIR(item.st.st_mode) || !AboveExcluded(prefix + name)) {
        // A folder above what is left out is not an entry of its own: it
        // may have been made to hold that alone (dist for dist/v1). What
        // else it holds is listed.
        s = Entry(dirfd(dir), name.c_str(), prefix + name, item.st,
                  i - ahead_from < ahead.size() ? &ahead[i - ahead_from] : nullptr);
      }
    }
    closedir(dir);
    return s;
  }

  // What is below the folder `name` in `dir_fd`, at `path`.
  Status Below(int dir_fd, const std::string& name, const std::string& path) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Unreadable(path, errno);
    return Folder(fd, path);
  }

  // The small files among the `items` of the folder `dir_fd` (at
  // `prefix`) from `from`, up to the end returned (kAheadWindow items at
  // most), read at once on a few threads into *ahead (by item from `from`;
  // left empty when not) when there are enough of them, before the walk
  // takes them one by one. Only where what is left of the last listing
  // knows nothing of the folder: there every file is read, where otherwise
  // most are known. Stops at an interruption of this thread; what is not
  // read then is read in its turn.
  size_t ReadAhead(int dir_fd, const std::string& prefix, const std::vector<Item>& items,
                   size_t from, std::vector<Ahead>* ahead) {
    const size_t end = std::min(items.size(), from + kAheadWindow);
    ahead->clear();
    // What is left of the last listing is past every path at `prefix`
    // when it sorts after `prefix` without beginning with it.
    if (readers_ < 2 ||
        (has_last_ && (last_.path.compare(0, prefix.size(), prefix) == 0 || last_.path < prefix))) {
      return end;
    }
    std::vector<size_t> small;
    for (size_t i = from; i < end; ++i) {
      const Item& item = items[i];
      if (item.below || !S_ISREG(item.st.st_mode) || item.st.st_size >= kPooledSize) continue;
      if (!included_.empty() && !Matches(prefix + item.key, included_.data(), included_.size())) {
        continue;
      }
      small.push_back(i);
    }
    if (small.size() < kAheadFrom) return end;
    ahead->resize(end - from);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto read = [&](bool own) {
      for (size_t at; (at = next.fetch_add(1)) < small.size();) {
        if (own && InterruptRequested()) stop = true;
        if (stop) return;
        const Item& item = items[small[at]];
        Ahead& a = (*ahead)[small[at] - from];
        const std::string path = prefix + item.key;
        const std::string full = root_.empty() ? item.key : root_ + "/" + path;
        a.status = ReadWhole(pass_->env, dir_fd, item.key.c_str(), full, path, item.st,
                             own ? nullptr : &stop, &a.meta, &a.digest, &a.seen);
        a.read = !a.status.IsInterrupted();
      }
    };
    // The others are told of this thread's interruption while it waits
    // for them too (a signal cannot wake the wait): a file that grew since
    // its status was read may take long.
    std::mutex mu;
    std::condition_variable done;
    size_t ended = 0;  // threads of the others that read all they took
    auto other = [&] {
      read(false);
      std::lock_guard<std::mutex> lock(mu);
      ++ended;
      done.notify_one();
    };
    std::vector<std::thread> threads;
    const size_t wanted = std::min(readers_, small.size() / kAheadPerThread) - 1;
    for (size_t t = 0; t < wanted; ++t) {
      try {
        threads.emplace_back(other);
      } catch (const std::system_error&) {  // no thread to be had: those there read
        break;
      }
    }
    read(true);
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (InterruptRequested()) stop = true;
        if (ended == threads.size()) break;
        done.wait_for(lock, kLookAgain);
      }
    }
    for (std::thread& t : threads) t.join();
    return end;
  }

  // The entry `name` in the folder `dir_fd`, at `path`, with status `st`;
  // `ahead`, when not null, may hold its file read ahead.
  Status Entry(int dir_fd, const char* name, const std::string& path, const struct stat& st,
               const Ahead* ahead) {
    if (!included_.empty() && !Included(path)) return Status::OK();
    const ListedEntry* known = Seek(path);
    WaitingEntry p;
    p.changes.swap(changes_);
    if (S_ISREG(st.st_mode) && known != nullptr && StillKnown(*known, st)) {
      p.entry = *known;
    } else {
      p.entry.path = path;
      p.error = State(dir_fd, name, path, st, ahead, &p);
    }
    if (known != nullptr && p.error.ok()) {
      p.changed = known->meta != p.entry.meta || Moved(*known, path, st);
      if (p.reading) {
        p.known = true;
        p.known_state = known->state;
      } else {
        p.changed = p.changed || known->state != p.entry.state;
      }
    }
    if (queue_.empty() && spill_.empty() && !p.reading) return Pass(&p);
    if (!p.error.ok()) {  // the walk ends here, after those before it
      Status s = Flush(true);
      return s.ok() ? Pass(&p) : s;
    }
    if (spill_.empty() && queue_.size() < kMostWaiting) {
      queue_.push_back(std::move(p));
    } else {
      spill_.Put(p);
    }
    return Flush(false);
  }

  // After the walk, which ended with `s`: the entries still waiting go to
  // the pass (when it did not fail), and what is left of the last listing
  // was removed. The walk's end.
  Status Finish(Status s) {
    if (s.ok()) s = Flush(true);
    queue_.clear();
    spill_.Clear();
    pool_.reset();
    while (has_last_) {
      if (!matched_) Changed(kWasRemoved, last_.path);
      has_last_ = pass_->last->Next(&last_);
      matched_ = false;
    }
    pass_->digest = digest_.HexDigest();
    for (size_t i = 0; i < included_.size(); ++i) {
      if (!hit_[i]) pass_->unmatched.push_back(included_[i]);
    }
    return s;
  }

 private:
  // Passes on the entries waiting whose turn it is: all of them with
  // `all`, otherwise as far as their files are read, waiting only while
  // too many wait. The first error in order ends the walk.
  Status Flush(bool all) {
    for (;;) {
      while (queue_.size() < kMostWaiting && !spill_.empty()) {
        queue_.emplace_back();
        Status s = spill_.Take(&queue_.back());
        if (!s.ok()) {
          queue_.clear();
          spill_.Clear();
          return s;
        }
      }
      if (queue_.empty()) break;
      WaitingEntry& p = queue_.front();
      if (p.reading) {
        const bool full = pool_->Unread() >= kMostUnread || spill_.full();
        if (!all && !full && !pool_->OldestRead()) break;
        std::string digest;
        Status s = pool_->Take(&digest);
        if (!s.ok() && !s.IsInterrupted()) s = Unreadable(p.entry.path, EIO);
        p.reading = false;
        p.entry.state += digest;
        if (p.known) p.changed = p.changed || p.known_state != p.entry.state;
        p.error = s;
      }
      Status s = Pass(&p);
      queue_.pop_front();
      if (!s.ok()) {
        queue_.clear();
        spill_.Clear();
        return s;
      }
    }
    return Status::OK();
  }

  // An entry's turn: how the last listing differed before it, then the
  // entry, or its error.
  Status Pass(WaitingEntry* p) {
    for (const auto& [how, path] : p->changes) Changed(how, path);
    if (!p->error.ok()) return p->error;
    if (p->changed) Changed("changed", p->entry.path);
    Add(p->entry);
    return Status::OK();
  }

  // The entry of the last listing at `path`, or null; moves past those
  // before it (removed since).
  const ListedEntry* Seek(const std::string& path) {
    if (pass_->last == nullptr) return nullptr;
    while (has_last_ && last_.path < path) {
      if (!matched_) changes_.emplace_back(kWasRemoved, last_.path);
      has_last_ = pass_->last->Next(&last_);
      matched_ = false;
    }
    if (has_last_ && last_.path == path) {
      matched_ = true;
      return &last_;
    }
    changes_.emplace_back(kIsNew, path);
    return nullptr;
  }

  // Whether `path` is one of the included; notes the patterns it matches
  // that had matched nothing yet.
  bool Included(const std::string& path) {
    bool in = false;
    for (size_t i = 0; unhit_ > 0 && i < included_.size(); ++i) {
      if (!hit_[i] && Matches(path, &included_[i], 1)) {
        hit_[i] = true;
        --unhit_;
        in = true;
      }
    }
    return in || Matches(path, included_.data(), included_.size());
  }

  // Whether the file `path` of status `st`, which `known` lists, was
  // written since, whatever it holds now (moved_is_change).
  bool Moved(const ListedEntry& known, const std::string& path, const struct stat& st) const {
    if (!pass_->moved_is_change || !S_ISREG(st.st_mode) || known.state.compare(0, 2, "f ") != 0) {
      return false;
    }
    if (pass_->added_in != nullptr && !Under(path, *pass_->added_in)) return false;
    return known.ino != static_cast<uint64_t>(st.st_ino) ||
           known.size != static_cast<uint64_t>(st.st_size) || known.mtime_ns != Nanos(st.st_mtim);
  }

  // Whether `path` holds a path left out: a folder made so that what is
  // left out could be written there.
  bool AboveExcluded(const std::string& path) const {
    for (const std::string& x : excluded_) {
      if (x.size() > path.size() && x.compare(0, path.size(), path) == 0 && x[path.size()] == '/') {
        return true;
      }
    }
    return false;
  }

  void Changed(const char* how, const std::string& path) {
    const bool added = how == kIsNew;
    std::string* first = nullptr;
    if (added && pass_->first_added.empty() &&
        (pass_->added_in == nullptr || Under(path, *pass_->added_in)) && !AboveExcluded(path)) {
      first = &pass_->first_added;
    } else if (!added && pass_->first_altered.empty()) {
      first = &pass_->first_altered;
    }
    if (first == nullptr && !pass_->first_change.empty()) return;
    const std::string text = StringPrintf("the %s [%s] %s", pass_->what, ForLog(path).c_str(), how);
    if (first != nullptr) *first = text;
    if (pass_->first_change.empty()) {
      pass_->first_change = text;
      pass_->first_change_path = path;
    }
  }

  // Reads the state and meta of the entry into p->entry, unless `ahead`
  // has them; a file's digest is left to the pool when there is one
  // (p->reading).
  Status State(int dir_fd, const char* name, const std::string& path, const struct stat& st,
               const Ahead* ahead, WaitingEntry* p) {
    ListedEntry& e = p->entry;
    const std::string full = root_.empty() ? std::string(name) : root_ + "/" + path;
    if (!S_ISREG(st.st_mode)) {
      Status s = Meta(-1, full, path, st, &e.meta);
      if (!s.ok()) return s;
    }
    if (S_ISDIR(st.st_mode)) {
      e.state = "d " + Mode(st.st_mode);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlinkat(dir_fd, name, target.data(), target.size());
      if (n < 0) return Unreadable(path, errno);
      target.resize(static_cast<size_t>(n));
      e.state = "l " + target;
    } else if (S_ISREG(st.st_mode)) {
      int64_t seen;
      std::string digest;
      Status s;
      if (ahead != nullptr && ahead->read) {
        s = ahead->status;
        e.meta = ahead->meta;
        digest = ahead->digest;
        seen = ahead->seen;
      } else if (readers_ > 1 && st.st_size >= kPooledSize) {  // the pool reads the digest
        int fd;
        s = OpenWithMeta(pass_->env, dir_fd, name, full, path, st, &e.meta, &seen, &fd);
        if (s.ok()) {
          if (pool_ == nullptr) pool_ = std::make_unique<DigestPool>(readers_);
          pool_->Add(fd, path, static_cast<uint64_t>(st.st_size));
          p->reading = true;
        }
      } else {
        s = ReadWhole(pass_->env, dir_fd, name, full, path, st, nullptr, &e.meta, &digest, &seen);
      }
      if (!s.ok()) return s;
      e.state = "f " + Mode(st.st_mode) + " " + digest;
      e.ino = static_cast<uint64_t>(st.st_ino);
      e.size = static_cast<uint64_t>(st.st_size);
      e.mtime_ns = Nanos(st.st_mtim);
      e.ctime_ns = Nanos(st.st_ctim);
      e.seen_ns = seen;
      pass_->read_files = true;
    } else {
      e.state = "o " + Mode(st.st_mode);
    }
    return Status::OK();
  }

  void Add(const ListedEntry& e) {
    DigestLine(e.path, e.state, &line_, &e.meta);
    digest_.Update(line_);
    if (pass_->next != nullptr) pass_->next->Add(e);
    if (pass_->entries != nullptr) pass_->entries->push_back(e);
    if (pass_->each) pass_->each(e);
  }

  const std::string root_;
  const std::vector<std::string>& included_;
  const std::vector<std::string>& excluded_;
  ListingPass* pass_;
  std::vector<bool> hit_;  // by pattern of `included_`: whether it matched
  size_t unhit_;           // how many did not
  Sha256 digest_;
  std::string line_;
  ListedEntry last_;  // where the last listing stands
  bool has_last_ = false;
  bool matched_ = false;  // whether `last_` was met by the walk
  const size_t readers_;
  // How the last listing differed before the entry being walked.
  std::vector<std::pair<const char*, std::string>> changes_;
  std::deque<WaitingEntry> queue_;    // waiting for their turn, in order
  EntrySpill spill_;                  // and behind them
  std::unique_ptr<DigestPool> pool_;  // made for the first file read
};

void Reset(ListingPass* pass) {
  pass->digest.clear();
  pass->first_change.clear();
  pass->first_altered.clear();
  pass->first_added.clear();
  pass->read_files = false;
  pass->unmatched.clear();
  if (pass->entries != nullptr) pass->entries->clear();
}

}  // namespace

std::string TempPathBeside(const std::string& path) {
  return path + ".tmp-" + std::to_string(getpid()) + "-" + randomIdentifier();
}

int CreateTempFile(const std::string& tmp, int access) {
  int fd = open(tmp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The owner's only, whatever the umask.
  if (fd >= 0 && fchmod(fd, 0600) != 0) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  if (fd >= 0) (void)flock(fd, LOCK_EX | LOCK_NB);  // new: none can hold it
  return fd;
}

bool TempWriterGone(const char* name) {
  const char* tmp = strstr(name, ".tmp-");
  if (tmp == nullptr) return false;
  char* end = nullptr;
  const long pid = strtol(tmp + 5, &end, 10);
  if (end == tmp + 5 || *end != '-') return false;
  return ProcessGone(pid);
}

bool ProcessGone(long pid) {
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool TempFileHeld(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

void DigestLine(const std::string& path, const std::string& state, std::string* line,
                const std::string* meta) {
  line->clear();
  *line += std::to_string(path.size());
  *line += ':';
  *line += path;
  *line += ' ';
  *line += std::to_string(state.size());
  *line += ':';
  *line += state;
  if (meta != nullptr) {
    *line += ' ';
    *line += std::to_string(meta->size());
    *line += ':';
    *line += *meta;
  }
  *line += '\n';
}

bool SameFileStatus(const ListedEntry& known, const struct stat& st) {
  const int64_t mtime = Nanos(st.st_mtim);
  return known.ino == static_cast<uint64_t>(st.st_ino) &&
         known.size == static_cast<uint64_t>(st.st_size) && known.mtime_ns == mtime &&
         known.ctime_ns == Nanos(st.st_ctim) && mtime + 1000000000 < known.seen_ns;
}

ListingReader::ListingReader(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ >= 0 && (!Fill(kMagicSize) || buf_.compare(0, kMagicSize, kListingMagic) != 0)) {
    close(fd_);
    fd_ = -1;
  }
  pos_ = kMagicSize;
}

ListingReader::~ListingReader() {
  if (fd_ >= 0) close(fd_);
}

bool ListingReader::Fill(size_t want) {
  if (buf_.size() - pos_ >= want) return true;
  buf_.erase(0, pos_);
  pos_ = 0;
  while (buf_.size() < want) {
    const size_t have = buf_.size();
    buf_.resize(std::max(want, kBufferSize));
    ssize_t n = read(fd_, buf_.data() + have, buf_.size() - have);
    if (n < 0 && errno == EINTR) n = 0;
    buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0 && buf_.size() < want) return false;
  }
  return true;
}

bool ListingReader::Next(ListedEntry* out) {
  if (fd_ < 0) return false;
  RecordHead head;
  if (!Fill(sizeof head)) return false;
  memcpy(&head, buf_.data() + pos_, sizeof head);
  if (head.path_size > kMaxField || head.state_size > kMaxField || head.meta_size > kMaxField ||
      !Fill(sizeof head + head.path_size + head.state_size + head.meta_size)) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  const char* p = buf_.data() + pos_ + sizeof head;
  out->path.assign(p, head.path_size);
  out->state.assign(p + head.path_size, head.state_size);
  out->meta.assign(p + head.path_size + head.state_size, head.meta_size);
  out->ino = head.ino;
  out->size = head.size;
  out->mtime_ns = head.mtime_ns;
  out->ctime_ns = head.ctime_ns;
  out->seen_ns = head.seen_ns;
  pos_ += sizeof head + head.path_size + head.state_size + head.meta_size;
  return true;
}

ListingWriter::ListingWriter(std::string path) : path_(std::move(path)) {
  tmp_ = TempPathBeside(path_);
  fd_ = CreateTempFile(tmp_, O_WRONLY);
  if (fd_ < 0) err_ = errno;
  buf_ = kListingMagic;
}

ListingWriter::~ListingWriter() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(tmp_.c_str());
}

bool ListingWriter::Flush() {
  size_t done = 0;
  while (fd_ >= 0 && err_ == 0 && done < buf_.size()) {
    ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err_ = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  buf_.clear();
  return err_ == 0;
}

void ListingWriter::Add(const ListedEntry& e) {
  if (err_ != 0) return;
  const RecordHead head{static_cast<uint32_t>(e.path.size()),
                        static_cast<uint32_t>(e.state.size()),
                        static_cast<uint32_t>(e.meta.size()),
                        0,
                        e.ino,
                        e.size,
                        e.mtime_ns,
                        e.ctime_ns,
                        e.seen_ns};
  buf_.append(reinterpret_cast<const char*>(&head), sizeof head);
  buf_ += e.path;
  buf_ += e.state;
  buf_ += e.meta;
  if (buf_.size() >= kBufferSize) Flush();
}

bool ListingWriter::Close() {
  if (fd_ < 0) return false;
  const bool ok = Flush();
  if (close(fd_) != 0 && err_ == 0) err_ = errno;
  fd_ = -1;
  return ok && err_ == 0;
}

Status ListingWriter::Commit() {
  const bool ok =
      Close() || (err_ == 0 && fd_ < 0 && !committed_ && access(tmp_.c_str(), F_OK) == 0);
  if (!ok || rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = err_ != 0 ? err_ : errno;
    return Errorf("cannot write [%s]: %s", ForLog(path_).c_str(), ErrnoText(err).c_str());
  }
  committed_ = true;
  return Status::OK();
}

Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, ListingPass* pass) {
  Reset(pass);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unreadable(root, errno);
  Walker walker(root, included, excluded, pass);
  return walker.Finish(walker.Folder(fd, ""));
}

Status ListPaths(const std::string& root, const std::vector<std::string>& paths,
                 ListingPass* pass) {
  Reset(pass);
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Unreadable(root, errno);
  // As in a folder: each path by itself, what is below it by it and "/".
  std::vector<std::pair<std::string, bool>> items;
  for (const std::string& path : paths) {
    if (std::any_of(paths.begin(), paths.end(),
                    [&](const std::string& p) { return p != path && Under(path, {p}); })) {
      continue;  // below another of them
    }
    items.push_back({path, false});
    items.push_back({path + "/", true});
  }
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  Walker walker(root, kNone, kNone, pass);
  Status s;
  for (const auto& [key, below] : items) {
    const std::string path = below ? key.substr(0, key.size() - 1) : key;
    struct stat st;
    if (fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      s = Unreadable(path, errno);
      break;
    }
    if (!below) {
      s = walker.Entry(root_fd, path.c_str(), path, st, nullptr);
    } else if (S_ISDIR(st.st_mode)) {
      s = walker.Below(root_fd, path, path);
    }
    if (!s.ok()) break;
  }
  close(root_fd);
  return walker.Finish(s);
}

Status ListFile(const std::string& path, ListingPass* pass) {
  Reset(pass);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Unreadable(path, errno);
  Walker walker("", kNone, kNone, pass);
  return walker.Finish(walker.Entry(AT_FDCWD, path.c_str(), "", st, nullptr));
}

}  // namespace qbk
