/*
 * Walks a Markdown document once, line by line, copying the Lua lines and noting the fenced blocks
 * worth telling of. Two states run side by side: whether indented code may follow, and which fence
 * is open. The fence state has no say in what is code.
 */
#include "script/literate.h"

#include <strings.h>

#include "util/line_reader.h"

namespace qbk {

namespace {

// A fence: up to three blanks, then three or more backticks or tildes.
// Stores the fence's character and length, and its info string's first word.
bool IsFence(const std::string& line, char* mark, size_t* length, std::string* info) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos || i > 3 || (line[i] != '`' && line[i] != '~')) return false;
  size_t end = line.find_first_not_of(line[i], i);
  size_t n = (end == std::string::npos ? line.size() : end) - i;
  if (n < 3) return false;
  *mark = line[i];
  *length = n;
  // A bare fence leaves this empty, which the caller requires of a closing fence.
  info->clear();
  if (end != std::string::npos) {
    size_t start = line.find_first_not_of(" \t", end);
    if (start != std::string::npos) {
      *info = line.substr(start, line.find_first_of(" \t{", start) - start);
    }
  }
  return true;
}

}  // namespace

Status ExtractLiterateCode(FILE* file, const std::string& path, std::string* code,
                           std::vector<int>* lines, std::vector<int>* fences) {
  LineReader reader(file, path);
  std::string line;
  bool indented_may_follow = true;
  int number = 0;
  // The open fenced block, if any: its fence and whether to tell of it.
  int fence_line = 0;
  char fence_mark = 0;
  size_t fence_length = 0;
  bool tell = false;
  auto close_fence = [&]() {
    if (fence_line != 0 && tell && fences != nullptr) fences->push_back(fence_line);
    fence_line = 0;
  };
  while (reader.Next(&line)) {
    ++number;
    char mark;
    size_t length;
    std::string info;
    bool fence = IsFence(line, &mark, &length, &info);
    if (fence && fence_line == 0) {
      fence_line = number;
      fence_mark = mark;
      // Kept so that a shorter run, such as three backticks inside a block of four, does not close
      // it.
      fence_length = length;
      tell = strcasecmp(info.c_str(), "lua") == 0;
    } else if (fence && mark == fence_mark && length >= fence_length && info.empty()) {
      close_fence();
    }
    if (line.compare(0, 2, "> ") == 0) {
      code->append(line, 2, std::string::npos);
    } else if (indented_may_follow && line.compare(0, 4, "    ") == 0) {
      code->append(line, 4, std::string::npos);
    } else {
      // Code lines do not reach this, so a quoted line leaves the state alone and an indented
      // block goes on after it.
      indented_may_follow = line.empty();
      continue;
    }
    if (fence_line != 0) tell = true;
    code->push_back('\n');
    if (lines != nullptr) lines->push_back(number);
  }
  close_fence();
  // On a read error *code already holds the lines before it, so callers must check the status
  // before using the code.
  return reader.status();
}

}  // namespace qbk
