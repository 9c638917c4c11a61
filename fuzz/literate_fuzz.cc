// The literate-file reader and the line reader under it, on any bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "script/literate.h"
#include "util/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    // Some implementations of fmemopen refuse a length of zero, so empty input is given as one
    // byte, the string's terminating NUL.
    FILE* f = fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
    if (f == nullptr) return 0;
    std::string code;
    std::vector<int> lines;
    (void)qbk::ExtractLiterateCode(f, "fuzz.md", &code, &lines);
    fclose(f);
    size_t newlines = 0;
    for (char c : code) newlines += c == '\n';
    // Each newline in the extracted code needs its own entry in lines: "a\nb\n" must come with
    // two.
    if (newlines != lines.size()) __builtin_trap();
  }
  {
    FILE* f = fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
    if (f == nullptr) return 0;
    qbk::LineReader reader(f, "fuzz.txt");
    std::string line;
    // Reading on until Next returns false is the whole check here.
    while (reader.Next(&line)) {
    }
    fclose(f);
  }
  return 0;
}
