#include "app/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/qlog.h"
#include "util/strings.h"

namespace qbk {

ReportFile::~ReportFile() {
  if (fd_ >= 0) close(fd_);
}

Status ReportFile::Open(const std::string& path, bool append, const char* what) {
  path_ = path;
  what_ = what;
  // Without blocking: a FIFO that no process reads would hold open() until
  // one does, before the first step and deaf to an interruption.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : 0);
  fd_ = open(path.c_str(), flags, 0644);
  if (fd_ < 0) {
    const int err = errno;
    return Errorf("cannot open the %s [%s]: %s", what, ForLog(path).c_str(),
                  err == ENXIO ? "it is a FIFO that no process reads" : ErrnoText(err).c_str());
  }
  // Writes wait for a slow reader, as they would have without the flag.
  const int status = fcntl(fd_, F_GETFL);
  if (status < 0 || fcntl(fd_, F_SETFL, status & ~O_NONBLOCK) < 0) {
    const int err = errno;
    close(fd_);
    fd_ = -1;
    return Errorf("cannot open the %s [%s]: %s", what, ForLog(path).c_str(),
                  ErrnoText(err).c_str());
  }
  return Status::OK();
}

bool ReportFile::WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Warn.Logf("Cannot write the %s [%s]: %s", what_.c_str(), ForLog(path_).c_str(),
                ErrnoText(n < 0 ? errno : EIO).c_str());
      failed_ = true;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ReportFile::Append(std::string_view text) {
  if (fd_ < 0 || failed_) return;
  WriteAll(text);
}

void ReportFile::Replace(std::string_view text) {
  if (fd_ < 0 || failed_) return;
  // Only a regular file is emptied first (not /dev/null, a pipe).
  struct stat st;
  const bool regular = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) {
    Warn.Logf("Cannot write the %s [%s]: %s", what_.c_str(), ForLog(path_).c_str(),
              ErrnoText(errno).c_str());
    failed_ = true;
    return;
  }
  WriteAll(text);
}

}  // namespace qbk
