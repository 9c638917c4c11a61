// The version text and the version notice.
#ifndef QUILLBECK_APP_VERSION_H_
#define QUILLBECK_APP_VERSION_H_

#include <string>

namespace qbk {

// The release, fixed at build time.
extern const char kVersion[];

// The version text followed by the licence line and the credits for the
// libraries built into the binary and those it loads from the system. The
// licence line names `license_file` as where the licence's full text is, or,
// when it is empty, the file LICENSE of the source tree.
std::string VersionNotice(const std::string& license_file);

// The licence's full text as installed with the running program (by
// `cmake --install` or the Debian package: the documentation folder beside
// its bin/ folder, such as /usr/share/doc/quillbeck/LICENSE for
// /usr/bin/quillbeck), when that is a regular file; else "" (a program run
// from its build folder).
std::string InstalledLicenseFile();

}  // namespace qbk

#endif  // QUILLBECK_APP_VERSION_H_
