#include "steps/docker_helpers.h"

#include <vector>

#include "log/qlog.h"
#include "script/rand_id.h"
#include "steps/pull.h"

namespace qbk {

std::string CreatedContainer::Label() const { return ID.substr(0, 12) + " " + Name; }

Status createContainer(EngineClient* client, const Config& config, const HostConfig& host,
                       CreatedContainer* out) {
  CreatedContainer c;
  c.Name = "step-" + randomIdentifier();
  Debug.Logf("Creating container [%s]", c.Name.c_str());
  Status s = client->CreateContainer(c.Name, config, host, &c.ID);
  if (s.IsNoSuchImage()) {
    Debug.Logf("Image [%s] not present, pulling it", config.Image.c_str());
    s = pull(client, config.Image);
    if (!s.ok()) return s;
    s = client->CreateContainer(c.Name, config, host, &c.ID);
  }
  if (!s.ok()) return s;
  *out = std::move(c);
  return Status::OK();
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

}  // namespace qbk
