#include "cache/tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The state of the entry `name` in the folder `dir_fd`, at `path`.
Status EntryState(int dir_fd, const char* name, const std::string& path, const struct stat& st,
                  std::string* state) {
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
  } else {
    *state = "o " + Mode(st.st_mode);
  }
  return Status::OK();
}

class Walker {
 public:
  Walker(const std::vector<std::string>& included, const std::vector<std::string>& excluded,
         std::vector<ListedEntry>* out)
      : included_(included), excluded_(excluded), out_(out) {}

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
      Status s = EntryState(dir_fd, name.c_str(), path, st, &entry.state);
      if (!s.ok()) return s;
      out_->push_back(std::move(entry));
    }
    if (!S_ISDIR(st.st_mode)) return Status::OK();
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Unreadable(path, errno);
    return Folder(fd, path);
  }

  const std::vector<std::string>& included_;
  const std::vector<std::string>& excluded_;
  std::vector<ListedEntry>* out_;
};

}  // namespace

Status ListTree(const std::string& root, const std::vector<std::string>& included,
                const std::vector<std::string>& excluded, std::vector<ListedEntry>* out) {
  out->clear();
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unreadable(root, errno);
  Walker walker(included, excluded, out);
  Status s = walker.Folder(fd, "");
  // Folders are read in order, but "a/b" sorts after "a-c": one sort.
  std::sort(out->begin(), out->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return s;
}

Status ListPaths(const std::string& root, const std::vector<std::string>& paths,
                 std::vector<ListedEntry>* out) {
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
      s = ListTree(root + "/" + path, {}, {}, &below);
      if (!s.ok()) break;
    }
    ListedEntry self{path, ""};
    s = EntryState(root_fd, path.c_str(), path, st, &self.state);
    if (!s.ok()) break;
    out->push_back(std::move(self));
    for (ListedEntry& e : below) out->push_back({path + "/" + e.path, std::move(e.state)});
  }
  close(root_fd);
  std::sort(out->begin(), out->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return s;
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
