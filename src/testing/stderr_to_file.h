// For tests: standard error sent to a file for the life of the object, to
// read back what the log wrote there, byte for byte.
#ifndef QUILLBECK_TESTING_STDERR_TO_FILE_H_
#define QUILLBECK_TESTING_STDERR_TO_FILE_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace qbk {

class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/qbk-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    Restore();
    unlink(path_.c_str());
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Gives standard error back; the file stays to be read.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // All that was written.
  std::string Text() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The lines written, as they are.
  std::vector<std::string> RawLines() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The lines written, time stamps cut.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = RawLines();
    for (std::string& line : lines) {
      if (line.size() >= 18) line = line.substr(18);
    }
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_STDERR_TO_FILE_H_
