#include "cache/tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cache/sha256.h"
#include "util/strings.h"

namespace qbk {
namespace {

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

// Whether `path`, or a folder above it, matches one of `patterns`.
bool Matches(const std::string& path, const std::vector<std::string>& patterns) {
  for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    for (const std::string& p : patterns) {
      if (fnmatch(p.c_str(), prefix.c_str(), FNM_PATHNAME) == 0) return true;
    }
    if (end == std::string::npos) return false;
  }
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t WallNanos() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

// The state of the entry `name` in the folder `dir_fd`, at `path`; a
// regular file known to `stats` under `abs` is not read again.
Status EntryState(int dir_fd, const char* name, const std::string& path, const struct stat& st,
                  std::string* state, FileStats* stats = nullptr, const std::string& abs = "") {
  if (stats != nullptr && S_ISREG(st.st_mode)) {
    if (const std::string* known = stats->Find(abs, st)) {
      *state = *known;
      return Status::OK();
    }
  }
  if (S_ISDIR(st.st_mode)) {
    *state = "d " + Mode(st.st_mode);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return Unreadable(path, errno);
    target.resize(static_cast<size_t>(n));
    *state = "l " + target;
  } else if (S_ISREG(st.st_mode)) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Unreadable(path, errno);
    std::string digest;
    Status s = Sha256OfFd(fd, path, &digest);
    close(fd);
    if (!s.ok()) return Unreadable(path, EIO);
    *state = "f " + Mode(st.st_mode) + " " + digest;
    if (stats != nullptr) stats->Remember(abs, st, *state);
  } else {
    *state = "o " + Mode(st.st_mode);
  }
  return Status::OK();
}

class Walker {
 public:
  Walker(const std::string& root, const std::vector<std::string>& included,
         const std::vector<std::string>& excluded, std::vector<ListedEntry>* out, FileStats* stats)
      : root_(root), included_(included), excluded_(excluded), out_(out), stats_(stats) {}

  // Lists the folder open as `fd` (owned), at `path` ("" for the root).
  Status Folder(int fd, const std::string& path) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return Unreadable(path.empty() ? "." : path, errno);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    Status s;
    for (const std::string& name : names) {
      s = Entry(dirfd(dir), name, path.empty() ? name : path + "/" + name);
      if (!s.ok()) break;
    }
    closedir(dir);
    return s;
  }

 private:
  Status Entry(int dir_fd, const std::string& name, const std::string& path) {
    if (Under(path, excluded_)) return Status::OK();
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Unreadable(path, errno);
    }
    const bool listed = included_.empty() || Matches(path, included_);
    if (listed) {
      ListedEntry entry{path, ""};
      Status s = EntryState(dir_fd, name.c_str(), path, st, &entry.state, stats_,
                            stats_ != nullptr ? root_ + "/" + path : "");
      if (!s.ok()) return s;
      out_->push_back(std::move(entry));
    }
    if (!S_ISDIR(st.st_mode)) return Status::OK();
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Unreadable(path, errno);
    return Folder(fd, path);
  }

  const std::string& root_;
  const std::vector<std::string>& included_;
  const std::vector<std::string>& excluded_;
  std::vector<ListedEntry>* out_;
  FileStats* stats_;
};

}  // namespace

Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, std::vector<ListedEntry>* out,
                FileStats* stats) {
  out->clear();
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unreadable(root, errno);
  Walker walker(root, included, excluded, out, stats);
  Status s = walker.Folder(fd, "");
  // Folders are read in order, but "a/b" sorts after "a-c": one sort.
  std::sort(out->begin(), out->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return s;
}

Status ListPaths(const std::string& root, const std::vector<std::string>& paths,
                 std::vector<ListedEntry>* out, FileStats* stats) {
  out->clear();
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Unreadable(root, errno);
  Status s;
  for (const std::string& path : paths) {
    struct stat st;
    if (fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      s = Unreadable(path, errno);
      break;
    }
    std::vector<ListedEntry> below;
    if (S_ISDIR(st.st_mode)) {
      s = ListTree(root + "/" + path, {}, {}, &below, stats);
      if (!s.ok()) break;
    }
    ListedEntry self{path, ""};
    s = EntryState(root_fd, path.c_str(), path, st, &self.state, stats, root + "/" + path);
    if (!s.ok()) break;
    out->push_back(std::move(self));
    for (ListedEntry& e : below) out->push_back({path + "/" + e.path, std::move(e.state)});
  }
  close(root_fd);
  std::sort(out->begin(), out->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return s;
}

const std::string* FileStats::Find(const std::string& path, const struct stat& st) const {
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  const Known& k = it->second;
  const int64_t mtime = Nanos(st.st_mtim);
  // A file modified in the second before it was read may have changed
  // again since within the same time stamp.
  if (k.ino != st.st_ino || k.size != static_cast<uint64_t>(st.st_size) || k.mtime_ns != mtime ||
      k.ctime_ns != Nanos(st.st_ctim) || mtime + 1000000000 >= k.seen_ns) {
    return nullptr;
  }
  return &k.state;
}

void FileStats::Remember(const std::string& path, const struct stat& st, const std::string& state) {
  changed_ = true;
  files_[path] = Known{static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       Nanos(st.st_mtim),
                       Nanos(st.st_ctim),
                       WallNanos(),
                       state};
}

std::string FileStats::Encode() const {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, k] : files_) {
    files.push_back({path, k.ino, k.size, k.mtime_ns, k.ctime_ns, k.seen_ns, k.state});
  }
  return files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FileStats FileStats::Decode(const std::string& text) {
  FileStats stats;
  nlohmann::json files = nlohmann::json::parse(text, nullptr, false);
  if (!files.is_array()) return stats;
  try {
    for (const auto& f : files) {
      stats.files_[f.at(0).get<std::string>()] =
          Known{f.at(1).get<uint64_t>(), f.at(2).get<uint64_t>(), f.at(3).get<int64_t>(),
                f.at(4).get<int64_t>(),  f.at(5).get<int64_t>(),  f.at(6).get<std::string>()};
    }
  } catch (const nlohmann::json::exception&) {
    return FileStats();
  }
  return stats;
}

std::string ListingDigest(const std::vector<ListedEntry>& listing) {
  Sha256 h;
  for (const ListedEntry& e : listing) {
    h.Update(std::to_string(e.path.size()) + ":" + e.path + " " + std::to_string(e.state.size()) +
             ":" + e.state + "\n");
  }
  return h.HexDigest();
}

std::string FirstChange(const std::vector<ListedEntry>& before, const std::vector<ListedEntry>& now,
                        const char* what) {
  size_t i = 0, j = 0;
  while (i < before.size() || j < now.size()) {
    if (j == now.size() || (i < before.size() && before[i].path < now[j].path)) {
      return StringPrintf("the %s [%s] was removed", what, ForLog(before[i].path).c_str());
    }
    if (i == before.size() || now[j].path < before[i].path) {
      return StringPrintf("the %s [%s] is new", what, ForLog(now[j].path).c_str());
    }
    if (before[i].state != now[j].state) {
      return StringPrintf("the %s [%s] changed", what, ForLog(now[j].path).c_str());
    }
    ++i;
    ++j;
  }
  return "";
}

}  // namespace qbk
