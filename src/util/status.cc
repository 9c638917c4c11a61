/*
 * Formats its arguments through VStringPrintf and moves the text into an error Status.
 */
#include "util/status.h"

#include <cstdarg>

#include "util/strings.h"

namespace qbk {

Status Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VStringPrintf(format, args);
  va_end(args);
  return Status::Error(std::move(out));
}

}  // namespace qbk
