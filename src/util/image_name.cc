/*
 * Finds where the host, path, tag and digest of an image name begin and end, and checks names
 * against the grammar. HostLength alone tells a host from a path component, so serverOfRepo and
 * CheckImageName agree on it. WhyInvalid gives the first reason a name fails, or empty text for a
 * valid one, and CheckImageName turns that into a Status. Splitting a name or adding a default tag
 * validates nothing.
 */
#include "util/image_name.h"

namespace qbk {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }

// The first "/"-separated part of `name` when it names a registry host.
size_t HostLength(const std::string& name) {
  size_t slash = name.find('/');
  // Without a "/" there is no host, so the colon in "app:1.0" is left to the tag.
  if (slash == std::string::npos) return 0;
  std::string first = name.substr(0, slash);
  if (first.find_first_of(".:") != std::string::npos || first == "localhost") return slash;
  return 0;
}

// host-component ("." host-component)* [":" port]
bool ValidHost(const std::string& host) {
  // Splits at the first colon, so a second one lands in the port and fails the digit check:
  // "a:1:2" gives the port "1:2".
  size_t colon = host.find(':');
  std::string names = host.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = host.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  size_t start = 0;
  for (;;) {
    size_t dot = names.find('.', start);
    // For the last part `dot` is npos and the count wraps to a huge number, which substr cuts to
    // the end of the string.
    std::string part = names.substr(start, dot - start);
    if (part.empty() || !IsAlnum(part.front()) || !IsAlnum(part.back())) return false;
    for (char c : part) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool ValidPathComponent(const std::string& part) {
  if (part.empty() || !IsLowerAlnum(part.front()) || !IsLowerAlnum(part.back())) return false;
  for (size_t i = 0; i < part.size();) {
    if (IsLowerAlnum(part[i])) {
      ++i;
      continue;
    }
    // The whole run between two alphanumerics is judged as one separator, so "a_.b" fails on "_."
    // although "_" and "." are each allowed alone.
    size_t end = i;
    while (end < part.size() && !IsLowerAlnum(part[end])) ++end;
    std::string sep = part.substr(i, end - i);
    bool dashes = sep.find_first_not_of('-') == std::string::npos;
    if (sep != "." && sep != "_" && sep != "__" && !dashes) return false;
    i = end;
  }
  return true;
}

std::string WhyInvalid(const std::string& repo, const std::string& tag) {
  if (repo.empty()) return "the repository is empty";
  if (repo.size() > 255) return "the repository is longer than 255 characters";
  size_t host = HostLength(repo);
  if (host > 0 && !ValidHost(repo.substr(0, host))) {
    return "[" + repo.substr(0, host) + "] is no registry host";
  }
  // With nothing after the host, as in "reg:5000/", `start` equals the string's size; substr then
  // gives an empty part, which is rejected below.
  size_t start = host > 0 ? host + 1 : 0;
  for (;;) {
    size_t slash = repo.find('/', start);
    std::string part = repo.substr(start, slash - start);
    if (!ValidPathComponent(part)) {
      for (char c : part) {
        if (c >= 'A' && c <= 'Z') return "the repository must be lower case";
      }
      if (part.empty()) return "the repository has an empty path component";
      return "the path component [" + part +
             "] may hold only a-z and 0-9, joined by \".\", \"_\", \"__\" or dashes";
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (tag.empty() || tag.size() > 128 || !IsWord(tag[0])) {
    return "the tag must begin with a letter, a digit or \"_\" and have at most 128 characters";
  }
  for (char c : tag) {
    if (!IsWord(c) && c != '.' && c != '-') {
      return "the tag may hold only letters, digits, \"_\", \".\" and \"-\"";
    }
  }
  return "";
}

}  // namespace

std::string serverOfRepo(const std::string& name) { return name.substr(0, HostLength(name)); }

Status CheckImageName(const std::string& repo, const std::string& tag) {
  std::string why = WhyInvalid(repo, tag);
  if (why.empty()) return Status::OK();
  return Errorf("Invalid image name [%s:%s]: %s", repo.c_str(), tag.c_str(), why.c_str());
}

void repoNameAndTagFrom(const std::string& name, std::string* repo, std::string* tag) {
  // In "host:5000/app" the last colon is at 4 and a "/" follows it, so the whole name is the
  // repository. `name` must not be the string behind `repo`, since it is read again after *repo is
  // written.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos || name.find('/', colon + 1) != std::string::npos) {
    *repo = name;
    tag->clear();
  } else {
    *repo = name.substr(0, colon);
    *tag = name.substr(colon + 1);
  }
  if (tag->empty()) *tag = "latest";
}

bool IsSha256Digest(std::string_view text) {
  constexpr std::string_view kAlgorithm = "sha256:";
  return text.size() == kAlgorithm.size() + 64 && text.substr(0, kAlgorithm.size()) == kAlgorithm &&
         text.find_first_not_of("0123456789abcdef", kAlgorithm.size()) == std::string_view::npos;
}

bool HasTagOrDigest(const std::string& image) {
  if (image.find('@') != std::string::npos) return true;
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  // In "reg:5000/app" the colon at 3 comes before the slash at 8, so it marks a port, not a tag.
  return colon != std::string::npos && (slash == std::string::npos || colon > slash);
}

std::string WithDefaultTag(const std::string& image) {
  return HasTagOrDigest(image) ? image : image + ":latest";
}

}  // namespace qbk
