// Rules for image names: a repository, optionally followed by ":" and a tag
// or "@" and a digest, where the repository may begin with a registry
// server ("reg:5000/group/app:1.0"). Pull, tag, push and wrap take them from
// here and nowhere else.
#ifndef QUILLBECK_UTIL_IMAGE_NAME_H_
#define QUILLBECK_UTIL_IMAGE_NAME_H_

#include <string>

namespace qbk {

// The registry server part of an image or repository name: empty (the
// public registry) for fewer than three "/"-separated parts, else all parts
// but the last two, joined with "/". "reg:5000/app" gives "".
std::string serverOfRepo(const std::string& name);

// Splits `name` at its last ":" into repository and tag, unless the text
// after that colon holds a "/" (then the colon belongs to a registry
// address). A missing or empty tag becomes "latest". A digest reference
// ("app@sha256:abc") is split like any other name, at its last colon.
void repoNameAndTagFrom(const std::string& name, std::string* repo, std::string* tag);

// Whether `image` names a tag (a ":" in its last path component) or a
// digest (an "@").
bool HasTagOrDigest(const std::string& image);

// `image` as the engine resolves it: with ":latest" appended when it has
// neither a tag nor a digest.
std::string WithDefaultTag(const std::string& image);

}  // namespace qbk

#endif  // QUILLBECK_UTIL_IMAGE_NAME_H_
