#include "script/literate.h"

#include "util/line_reader.h"

namespace qbk {

Status ExtractLiterateCode(FILE* file, const std::string& path, std::string* code) {
  LineReader reader(file, path);
  std::string line;
  bool indented_may_follow = true;
  while (reader.Next(&line)) {
    if (line.compare(0, 2, "> ") == 0) {
      code->append(line, 2, std::string::npos);
    } else if (indented_may_follow && line.compare(0, 4, "    ") == 0) {
      code->append(line, 4, std::string::npos);
    } else {
      indented_may_follow = line.empty();
      continue;
    }
    code->push_back('\n');
  }
  return reader.status();
}

}  // namespace qbk
