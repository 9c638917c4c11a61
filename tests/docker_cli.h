// Looks at the engine through the docker CLI, the independent client of the
// tests.
#ifndef QUILLBECK_TESTS_DOCKER_CLI_H_
#define QUILLBECK_TESTS_DOCKER_CLI_H_

#include <sstream>
#include <string>

#include "tests/process.h"

namespace qbk {

// The temporary images ("image-...") and step containers ("step-...") the
// engine holds, one name a line.
inline std::string Leftovers() {
  ProcessResult images = RunProcess({"docker", "images", "--format", "{{.Repository}}"});
  ProcessResult containers = RunProcess({"docker", "ps", "-a", "--format", "{{.Names}}"});
  std::string out;
  for (const std::string* text : {&images.out, &containers.out}) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("image-", 0) == 0 || line.rfind("step-", 0) == 0) out += line + "\n";
    }
  }
  return out;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTS_DOCKER_CLI_H_
