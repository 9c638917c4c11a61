// Literate control files: Markdown documents whose quoted ("> ") and
// indented lines are Lua code.
#ifndef QUILLBECK_SCRIPT_LITERATE_H_
#define QUILLBECK_SCRIPT_LITERATE_H_

#include <cstdio>
#include <string>
#include <vector>

#include "util/status.h"

namespace qbk {

// Appends the code of every code line of `file`, each followed by a line
// feed, to *code. A line is code when it begins with "> " (anywhere), or
// with four blanks while indented code may follow: at the start of the file,
// after an empty line, and inside such a block. Any other line is dropped;
// an empty one opens an indented block, any other closes it. Returns the
// read error, if reading stopped with one (`path` names the file in it).
// When `lines` is not null, the line number in the file (from 1) of each
// code line is appended to it, in order.
//
// Fenced code blocks (``` or ~~~) are not code of their own: when `fences`
// is not null, the line of the opening fence of each block whose info
// string is "lua", or that holds lines the rules above take for code, is
// appended to it, so that the reader can be told.
Status ExtractLiterateCode(FILE* file, const std::string& path, std::string* code,
                           std::vector<int>* lines = nullptr, std::vector<int>* fences = nullptr);

}  // namespace qbk

#endif  // QUILLBECK_SCRIPT_LITERATE_H_
