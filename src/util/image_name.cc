#include "util/image_name.h"

namespace qbk {

std::string serverOfRepo(const std::string& name) {
  size_t last = name.rfind('/');
  if (last == std::string::npos || last == 0) return "";
  size_t second = name.rfind('/', last - 1);
  if (second == std::string::npos) return "";
  return name.substr(0, second);
}

void repoNameAndTagFrom(const std::string& name, std::string* repo, std::string* tag) {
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

bool HasTagOrDigest(const std::string& image) {
  if (image.find('@') != std::string::npos) return true;
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  return colon != std::string::npos && (slash == std::string::npos || colon > slash);
}

std::string WithDefaultTag(const std::string& image) {
  return HasTagOrDigest(image) ? image : image + ":latest";
}

}  // namespace qbk
