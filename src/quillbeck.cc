// The quillbeck command: runs Main and turns its result into the exit status.
#include <string>
#include <vector>

#include "app/main.h"
#include "log/qlog.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qbk::Status s = qbk::Main(args);
  if (s.ok() || s.IsHelpRequest()) return 0;
  qbk::Error.Logf("Task processing failed: %s", s.message().c_str());
  return 1;
}
