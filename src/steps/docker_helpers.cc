#include "steps/docker_helpers.h"

#include "log/qlog.h"
#include "steps/pull.h"
#include "util/interrupt.h"
#include "util/rand_id.h"

namespace qbk {

std::string CreatedContainer::Label() const { return ID.substr(0, 12) + " " + Name; }

Status createContainer(EngineClient* client, const CredentialSource& credentials,
                       const Config& config, const HostConfig& host, CreatedContainer* out) {
  CreatedContainer c;
  c.Name = "step-" + randomIdentifier();
  auto create = [&] {
    if (InterruptRequested()) return Status::Interrupted();
    CleanupScope whole_request;  // the answer carries the ID
    return client->CreateContainer(c.Name, config, host, &c.ID);
  };
  Debug.Logf("Creating container [%s]", c.Name.c_str());
  Status s = create();
  if (s.IsNoSuchImage()) {
    Debug.Logf("Image [%s] not present, pulling it", config.Image.c_str());
    s = pull(client, credentials, config.Image);
    if (!s.ok()) return s;
    s = create();
  }
  if (!s.ok()) return s;
  *out = std::move(c);
  return Status::OK();
}

}  // namespace qbk
