// A file a run writes a report into (the event stream, the JUnit report),
// opened before any task runs so that a path that cannot be written fails
// the run at once. It owns its descriptor, and is not copied.
#ifndef QUILLBECK_APP_REPORT_FILE_H_
#define QUILLBECK_APP_REPORT_FILE_H_

#include <string>
#include <string_view>

#include "util/status.h"

namespace qbk {

class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens `path` for writing, created with mode 0644 (less the umask) when
  // missing: at its end when `append`, else emptied on the first Replace.
  // "-" is a file of that name, never standard output (which belongs to the
  // control file's print). Never waits: a FIFO that no process reads fails
  // at once ("... [PATH]: it is a FIFO that no process reads"); one with a
  // reader is written to as it reads. Fails with "cannot open the WHAT
  // [PATH]: REASON".
  Status Open(const std::string& path, bool append, const char* what);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Appends `text` in one write (a line the reader sees whole or not at
  // all, even when the process is killed after). The first failure is
  // warned about once; later writes are dropped.
  void Append(std::string_view text);
  // Makes `text` the whole content of the file.
  void Replace(std::string_view text);

 private:
  bool WriteAll(std::string_view text);

  int fd_ = -1;
  std::string path_;
  std::string what_;
  bool failed_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_APP_REPORT_FILE_H_
