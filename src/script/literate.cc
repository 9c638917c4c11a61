#include "script/literate.h"

#include "util/line_reader.h"

namespace qbk {

Status ExtractLiterateCode(FILE* file, const std::string& path, std::string* code,
                           std::vector<int>* lines) {
  LineReader reader(file, path);
  std::string line;
  bool indented_may_follow = true;
  int number = 0;
  while (reader.Next(&line)) {
    ++number;
    if (line.compare(0, 2, "> ") == 0) {
      code->append(line, 2, std::string::npos);
    } else if (indented_may_follow && line.compare(0, 4, "    ") == 0) {
      code->append(line, 4, std::string::npos);
    } else {
      indented_may_follow = line.empty();
      continue;
    }
    code->push_back('\n');
    if (lines != nullptr) lines->push_back(number);
  }
  return reader.status();
}

}  // namespace qbk
