#include "app/version.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/paths.h"

namespace qbk {

const char kVersion[] = "v1.1.2";

namespace {

struct Credit {
  const char* source;
  const char* authors;
};

// Built into the binary, each under the MIT License.
const std::vector<Credit> kContained = {
    {"https://www.lua.org (Lua 5.2)",
     "Roberto Ierusalimschy, Luiz Henrique de Figueiredo and Waldemar Celes (Lua.org, PUC-Rio)"},
    {"https://github.com/nlohmann/json (JSON for Modern C++)", "Niels Lohmann"},
};

// Loaded from the system at run time, each under its own licence.
const std::vector<Credit> kShared = {
    {"https://curl.se (libcurl, curl licence)", "Daniel Stenberg and the curl contributors"},
    {"https://github.com/google/re2 (RE2, BSD 3-Clause License)", "The RE2 Authors (Google)"},
};

std::string CreditLines(const std::vector<Credit>& credits) {
  size_t width = 0;
  for (const Credit& c : credits) width = std::max(width, std::string(c.source).size());
  std::string out;
  for (const Credit& c : credits) {
    std::string source = c.source;
    source.resize(width, ' ');
    out += source + " by " + c.authors + "\n";
  }
  return out;
}

}  // namespace

std::string InstalledLicenseFile() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  // QBK_LICENSE_FROM_BINDIR: the install rules' documentation folder's
  // LICENSE relative to their bin/ folder.
  std::string file = JoinPath(program.parent_path().string(), QBK_LICENSE_FROM_BINDIR);
  return std::filesystem::is_regular_file(file, error) ? file : "";
}

std::string VersionNotice(const std::string& license_file) {
  std::string out = kVersion;
  out += "\n\nReleased under the MIT License; its full text is in ";
  out += license_file.empty() ? "the file LICENSE of the quillbeck source tree" : license_file;
  out +=
      "."
      "\n\n"
      "This software contains (all licensed under the MIT License):"
      "\n\n";
  out += CreditLines(kContained);
  out +=
      "\n"
      "It uses these libraries of the system (each under its own licence):"
      "\n\n";
  out += CreditLines(kShared);
  return out;
}

}  // namespace qbk
