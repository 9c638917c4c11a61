#include "pack/packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "log/qlog.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

Status OsError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), ErrnoText(err).c_str());
}

class Walker {
 public:
  Walker(TarWriter* tar, const std::string& source, const std::string& target)
      : tar_(tar), source_(source), target_(target), buffer_(new char[kCopyBuffer]) {}

  // Visits `path` and, for a directory, everything below it.
  Status Walk(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
    Status s = Visit(path, st);
    if (!s.ok() || !S_ISDIR(st.st_mode)) return s;
    std::vector<std::string> names;
    s = ReadNames(path, &names);
    if (!s.ok()) return s;
    for (const std::string& name : names) {
      s = Walk(JoinPath(path, name));
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

 private:
  static Status ReadNames(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return OsError("open", dir, errno);
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err != 0) return OsError("readdirent", dir, err);
    std::sort(names->begin(), names->end());  // byte order
    return Status::OK();
  }

  Status Visit(const std::string& path, const struct stat& st) {
    TarHeader h;
    h.name = preparePathForTarHeader(path, source_, target_);
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        h.type = TarHeader::kRegular;
        h.size = st.st_size;
        break;
      case S_IFDIR:
        h.type = TarHeader::kDirectory;
        break;
      case S_IFLNK: {
        h.type = TarHeader::kSymlink;
        Status s = ReadLink(path, st, &h.link);
        if (!s.ok()) return s;
        break;
      }
      case S_IFCHR:
        h.type = TarHeader::kCharDevice;
        break;
      case S_IFBLK:
        h.type = TarHeader::kBlockDevice;
        break;
      case S_IFIFO:
        h.type = TarHeader::kFifo;
        break;
      case S_IFSOCK:
        return Status::Error("archive/tar: sockets not supported");
      default:
        return Errorf("archive/tar: unknown file mode %o", static_cast<unsigned>(st.st_mode));
    }
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.mtime = st.st_mtim.tv_sec;
    if (h.type == TarHeader::kCharDevice || h.type == TarHeader::kBlockDevice) {
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
    }
    Status s = tar_->WriteHeader(h);
    if (!s.ok()) return s;
    if (h.type != TarHeader::kRegular) return Status::OK();
    return CopyContents(path, st.st_size);
  }

  static Status ReadLink(const std::string& path, const struct stat& st, std::string* out) {
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return OsError("readlink", path, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        *out = std::move(target);
        return Status::OK();
      }
      target.resize(target.size() * 2);  // the link changed while we looked
    }
  }

  // Copies exactly `size` bytes of the file into the open entry.
  Status CopyContents(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return OsError("open", path, errno);
    Status s;
    off_t left = size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<off_t>(left, kCopyBuffer));
      ssize_t n = read(fd, buffer_.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        s = OsError("read", path, errno);
        break;
      }
      if (n == 0) {
        // The header promised more; the writer pads the entry with zeros so
        // the archive stays whole, and the packing fails.
        s = Errorf("%s: file shrank while being packed (%lld of %lld bytes)", path.c_str(),
                   static_cast<long long>(size - left), static_cast<long long>(size));
        break;
      }
      s = tar_->WriteData(buffer_.get(), static_cast<size_t>(n));
      if (!s.ok()) break;
      left -= n;
    }
    close(fd);
    return s;
  }

  TarWriter* tar_;
  const std::string& source_;
  const std::string& target_;
  std::unique_ptr<char[]> buffer_;
};

// `path` relative to `base`, lexically; false when it does not lie below.
bool Relative(const std::string& base, const std::string& path, std::string* out) {
  std::string b = CleanPath(base);
  std::string p = CleanPath(path);
  if (p == b) {
    out->assign(1, '.');
    return true;
  }
  if (b == ".") {
    if (p[0] == '/' || p == ".." || StartsWith(p, "../")) return false;
    *out = p;
    return true;
  }
  std::string prefix = b == "/" ? "/" : b + "/";
  if (!StartsWith(p, prefix)) return false;
  *out = p.substr(prefix.size());
  return true;
}

}  // namespace

Status rebaseFilename(const std::string& base, const std::string& new_base, const std::string& path,
                      std::string* out) {
  std::string rel;
  if (!Relative(base, path, &rel)) {
    return Errorf("Rel: can't make %s relative to %s", path.c_str(), base.c_str());
  }
  *out = JoinPath(new_base, rel);
  return Status::OK();
}

std::string preparePathForTarHeader(const std::string& path, const std::string& source,
                                    const std::string& target) {
  std::string trimmed = !target.empty() && target[0] == '/' ? target.substr(1) : target;
  std::string name;
  Status s = rebaseFilename(source, trimmed, path, &name);
  if (!s.ok()) {
    Warn.Logf("Unable to relativize %s with base %s: %s", path.c_str(), source.c_str(),
              s.message().c_str());
    name = JoinPath(trimmed, "");
  }
  return name.empty() ? "." : name;
}

Status packItUp(const std::string& source, const ArchiveWriter& write, const std::string& target) {
  TarWriter tar(write);
  Status s;
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    s = OsError("stat", source, errno);
  } else {
    Walker walker(&tar, source, target);
    s = walker.Walk(source);
  }
  // The end-of-archive marker also after a failure; its outcome matters
  // only when all else went well.
  Status closed = tar.Close();
  return s.ok() ? closed : s;
}

PackingJob::PackingJob(std::string source, std::string target)
    : worker_(&PackingJob::Work, this, std::move(source), std::move(target)) {}

PackingJob::~PackingJob() { (void)Finish(); }  // a result nobody asked for

void PackingJob::Work(std::string source, std::string target) {
  Status s = packItUp(
      source,
      [this](const char* data, size_t size) {
        if (pipe_.Write(data, size)) return true;
        refused_ = true;
        return false;
      },
      target);
  if (s.ok()) {
    Debug.Logf("Packing succeeded");
  } else {
    Debug.Logf("Packing failed due to %s", s.message().c_str());
  }
  result_ = std::move(s);
  reader_went_away_ = refused_ && !result_.ok();
  pipe_.CloseWriter();
}

Status PackingJob::Finish() {
  if (!finished_) {
    finished_ = true;
    pipe_.CloseReader();
    if (worker_.joinable()) worker_.join();
  }
  return result_;
}

}  // namespace qbk
