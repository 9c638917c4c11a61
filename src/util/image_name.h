// Rules for image names: a repository, optionally followed by ":" and a tag
// or "@" and a digest, where the repository may begin with a registry
// server ("reg:5000/group/app:1.0"). Pull, tag, push and wrap take them from
// here and nowhere else.
#ifndef QUILLBECK_UTIL_IMAGE_NAME_H_
#define QUILLBECK_UTIL_IMAGE_NAME_H_

#include <string>
#include <string_view>

#include "util/status.h"

namespace qbk {

// The registry server of an image or repository name: the host the engine
// contacts for it, by the engine's own rule. The part before the first "/"
// is a registry host when it holds "." or ":" or is "localhost", however
// many parts follow; otherwise the name is the public registry's and the
// result is empty. "reg:5000/app" gives "reg:5000", "group/sub/app" "".
std::string serverOfRepo(const std::string& name);

// Checks a name that an image is to be given or pushed under, repository
// `repo` and tag `tag`, against the engine's reference grammar: lower-case
// path components of [a-z0-9] joined by ".", "_", "__" or runs of "-",
// optionally after a "host[:port]/" prefix (as serverOfRepo finds it), and
// a tag of [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}. Fails with
// "Invalid image name [REPO:TAG]: REASON".
Status CheckImageName(const std::string& repo, const std::string& tag);

// Splits `name` at its last ":" into repository and tag, unless the text
// after that colon holds a "/" (then the colon belongs to a registry
// address). A missing or empty tag becomes "latest". A digest reference
// ("app@sha256:abc") is split like any other name, at its last colon.
void repoNameAndTagFrom(const std::string& name, std::string* repo, std::string* tag);

// Whether `image` names a tag (a ":" in its last path component) or a
// digest (an "@").
bool HasTagOrDigest(const std::string& image);

// Whether `text` is a SHA-256 content digest as registries write one:
// "sha256:" and 64 lowercase hex digits.
bool IsSha256Digest(std::string_view text);

// `image` as the engine resolves it: with ":latest" appended when it has
// neither a tag nor a digest.
std::string WithDefaultTag(const std::string& image);

}  // namespace qbk

#endif  // QUILLBECK_UTIL_IMAGE_NAME_H_
