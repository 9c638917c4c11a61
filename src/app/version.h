// The version text and the version notice.
#ifndef QUILLBECK_APP_VERSION_H_
#define QUILLBECK_APP_VERSION_H_

#include <string>

namespace qbk {

// The release, fixed at build time.
extern const char kVersion[];

// The version text followed by the licence line and the credits for the
// libraries built into the binary and those it loads from the system.
std::string VersionNotice();

}  // namespace qbk

#endif  // QUILLBECK_APP_VERSION_H_
