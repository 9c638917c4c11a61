/*
 * Answers the engine's calls from sets and maps in memory. Each operation takes the lock and
 * passes through Enter, which logs the call and may end it with a scripted failure, before it
 * looks at images or containers. Operations that run outside code copy what they need, unlock,
 * call out, and lock again if they have a result to store. Images are names in one set, with IDs
 * and settings in side maps under the same names; containers are found by the ID that
 * CreateContainer hands out, so it has to come first.
 */
#include "testing/fake_engine.h"

#include "engine/stream_codec.h"
#include "util/image_name.h"
#include "util/strings.h"

namespace qbk {

std::string FakeEngine::Normalize(const std::string& image) { return WithDefaultTag(image); }

// The call is logged before the failure is looked up, so failed calls show in the log too.
// Failures are matched on the operation alone, whatever its argument.
std::optional<Status> FakeEngine::Enter(const std::string& op, const std::string& arg) {
  // The caller holds mu_.
  calls.push_back(op + " " + arg);
  auto it = fail.find(op);
  if (it != fail.end()) return it->second;
  return std::nullopt;
}

Status FakeEngine::Ping() {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("Ping", "")) return *f;
  return Status::OK();
}

Status FakeEngine::CreateContainer(const std::string& name, const Config& config,
                                   const HostConfig& host, std::string* id) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("CreateContainer", name)) return *f;
  if (images.count(Normalize(config.Image)) == 0) {
    return Status::NoSuchImage("No such image: " + Normalize(config.Image));
  }
  // Removed containers stay in the map, so they must be skipped here for their names to be free
  // again.
  for (const auto& [cid, c] : containers) {
    if (c.name == name && !c.removed) {
      return Status::Error("Conflict. The container name \"/" + name + "\" is already in use");
    }
  }
  // The counter becomes 64 hex digits: 1 gives 63 zeros and a 1. Commits draw on the same counter,
  // so a container and a committed image never share a number.
  std::string new_id = StringPrintf("%064x", next_id_++);
  containers[new_id] = Container{new_id, name, config, host, false, false};
  *id = new_id;
  return Status::OK();
}

Status FakeEngine::StartContainer(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("StartContainer", id)) return *f;
  auto it = containers.find(id);
  if (it == containers.end() || it->second.removed)
    return Status::Error("No such container: " + id);
  it->second.started = true;
  return Status::OK();
}

Status FakeEngine::ContainerLogs(const std::string& id, bool tty, StreamSink* out,
                                 StreamSink* err) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  if (auto f = Enter("ContainerLogs", id)) return *f;
  auto it = containers.find(id);
  if (it == containers.end()) return Status::Error("No such container: " + id);
  // Copied under the lock, because other threads may change the container or the script once it is
  // released.
  const Config config = it->second.config;
  const auto behave = behaviour;
  const std::optional<size_t> cut = cut_logs_after;
  lock.unlock();  // the behaviour and the sinks may take their time
  // Without a behaviour the run is empty and the logs end well. WaitContainer calls the behaviour
  // again for the exit code, so one that counts its calls sees both.
  Run run = behave ? behave(config) : Run();
  size_t sent = 0;
  for (const auto& [stream, bytes] : run.output) {
    std::string_view chunk = bytes;
    // With a cut of 5 and chunks "abc" and "def", the first passes whole and the second is trimmed
    // to "de"; sent reaches 5 and the stream fails. Output that ends exactly at the cut fails as
    // well, while shorter output ends normally.
    if (cut && sent + chunk.size() > *cut) {
      chunk = chunk.substr(0, *cut - sent);
    }
    StreamSink* sink = (stream == 1 || tty) ? out : err;
    if (!chunk.empty() && !sink->Write(chunk)) {
      return Status::Error("the container's output was not taken");
    }
    sent += chunk.size();
    if (cut && sent >= *cut) {
      return Status::Error("unexpected EOF in the container's output stream");
    }
  }
  return Status::OK();
}

Status FakeEngine::WaitContainer(const std::string& id, int64_t* exit_code) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  if (auto f = Enter("WaitContainer", id)) return *f;
  auto it = containers.find(id);
  if (it == containers.end()) return Status::Error("No such container: " + id);
  const Config config = it->second.config;
  const auto behave = behaviour;
  lock.unlock();
  *exit_code = behave ? behave(config).exit_code : 0;
  return Status::OK();
}

Status FakeEngine::StopContainer(const std::string& id, int grace_seconds) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  // The grace period only shows in the logged call; the container's record is left as it was.
  if (auto f = Enter("StopContainer", id + " " + std::to_string(grace_seconds))) return *f;
  if (containers.count(id) == 0) return Status::Error("No such container: " + id);
  return Status::OK();
}

Status FakeEngine::RemoveContainer(const std::string& id, bool force, bool remove_volumes) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f =
          Enter("RemoveContainer", id + (force ? " force" : "") + (remove_volumes ? " v" : "")))
    return *f;
  auto it = containers.find(id);
  if (it == containers.end() || it->second.removed)
    return Status::Error("No such container: " + id);
  // Marked rather than erased, so tests can still inspect the container; a second removal fails.
  it->second.removed = true;
  return Status::OK();
}

Status FakeEngine::PullImage(const std::string& image, const RegistryAuth& auth,
                             ProgressObserver* progress) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  // Stored ahead of Enter, so the credentials can be checked even when the call is set to fail.
  last_auth = auth;
  if (auto f = Enter("PullImage", image)) return *f;
  auto it = registry.find(Normalize(image));
  if (it == registry.end()) {
    return Status::NoSuchImage("manifest for " + Normalize(image) + " not found: manifest unknown");
  }
  const std::string name = it->first, records = it->second;
  lock.unlock();  // the observer may take its time
  // The canned records go through the engine's own decoding; like the
  // other operations here, an error record does not fail the pull.
  ProgressDecoder decoder(progress);
  decoder.Feed(records);
  decoder.Finish();
  lock.lock();
  // Added only after all records are decoded, so a first pull does not show the image while its
  // progress is still being reported.
  images.insert(name);
  return Status::OK();
}

Status FakeEngine::PushImage(const std::string& name, const std::string& tag,
                             const RegistryAuth& auth, ProgressObserver* progress) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  last_auth = auth;
  if (auto f = Enter("PushImage", name + ":" + tag)) return *f;
  if (images.count(name + ":" + tag) == 0) {
    return Status::Error("An image does not exist locally with the tag: " + name);
  }
  const std::string records = push_progress;
  lock.unlock();
  ProgressDecoder decoder(progress);
  decoder.Feed(records);
  decoder.Finish();
  lock.lock();
  // A pushed image can be pulled afterwards; that pull reports no progress, as its records are
  // empty.
  registry[name + ":" + tag] = "";
  return Status::OK();
}

Status FakeEngine::TagImage(const std::string& image, const std::string& repo,
                            const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("TagImage", image + " " + repo + ":" + tag)) return *f;
  std::string id;
  if (!LookUpID(image, &id)) return Status::Error("No such image: " + Normalize(image));
  const std::string name = repo + ":" + (tag.empty() ? "latest" : tag);
  images.insert(name);
  // The new name gets the source's ID explicitly; otherwise LookUpID would derive a different one
  // from the new name.
  image_ids[name] = id;
  return Status::OK();
}

// Called with the lock held, and both ways out take it again, since callers go on to change state.
// A stream that fails midway leaves nothing in the archives.
Status FakeEngine::ReadAll(std::unique_lock<std::mutex>* lock, StreamSource* tar) {
  const auto reading = while_reading_archive;
  lock->unlock();  // the source and the hook may take their time
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = tar->Read(buf, sizeof(buf));
    if (n < 0) {
      lock->lock();
      return Status::Error("the archive stream failed");
    }
    if (n == 0) break;
    // The buffer is empty only before the first chunk is appended, so the hook runs once, and not
    // at all for an empty archive.
    if (bytes.empty() && reading) reading();
    bytes.append(buf, static_cast<size_t>(n));
  }
  lock->lock();
  archives.push_back(std::move(bytes));
  return Status::OK();
}

Status FakeEngine::ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  if (auto f = Enter("ImportImage", repo + ":" + tag)) return *f;
  Status s = ReadAll(&lock, tar);
  if (!s.ok()) return s;
  // Reached only after the whole archive was read, so a broken stream adds no image.
  images.insert(repo + ":" + tag);
  return Status::OK();
}

Status FakeEngine::UploadToContainer(const std::string& id, const std::string& path,
                                     StreamSource* tar) {
  std::unique_lock<std::mutex> lock(mu_.mu);
  if (auto f = Enter("UploadToContainer", id + " " + path)) return *f;
  if (containers.count(id) == 0) return Status::Error("No such container: " + id);
  return ReadAll(&lock, tar);
}

Status FakeEngine::CommitContainer(const std::string& id, const std::string& repo,
                                   const std::string& tag, const std::string&, const std::string&,
                                   const Config& config, std::string* image_id) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("CommitContainer", id + " " + repo + ":" + tag)) return *f;
  if (containers.count(id) == 0) return Status::Error("No such container: " + id);
  images.insert(repo + ":" + tag);
  // The settings stored are the ones passed in, not merged with those the container was created
  // with.
  image_configs[repo + ":" + tag] = config;
  *image_id = "sha256:" + StringPrintf("%064x", next_id_++);
  image_ids[repo + ":" + tag] = *image_id;
  return Status::OK();
}

Status FakeEngine::InspectImage(const std::string& name, Config* config) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("InspectImage", name)) return *f;
  if (images.count(Normalize(name)) == 0) return Status::NoSuchImage("No such image: " + name);
  auto it = image_configs.find(Normalize(name));
  *config = it == image_configs.end() ? Config() : it->second;
  return Status::OK();
}

Status FakeEngine::ArchiveFromContainer(const std::string& id, const std::string& path,
                                        StreamSink*) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("ArchiveFromContainer", id + " " + path)) return *f;
  return Status::Error("the in-memory engine keeps no files");
}

Status FakeEngine::ImageID(const std::string& name, std::string* id) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("ImageID", name)) return *f;
  if (!LookUpID(name, id)) return Status::NoSuchImage("No such image: " + name);
  return Status::OK();
}

// The caller holds the lock. A recorded ID counts only while one of its names is still present,
// because RemoveImage leaves the ID map alone. A present name without a recorded ID gets a derived
// one: "app" gives "sha256:app:latest".
bool FakeEngine::LookUpID(const std::string& name, std::string* id) const {
  for (const auto& [named, named_id] : image_ids) {
    if (named_id == name && images.count(named) != 0) {
      *id = name;  // an ID names its image
      return true;
    }
  }
  if (images.count(Normalize(name)) == 0) return false;
  auto it = image_ids.find(Normalize(name));
  *id = it != image_ids.end() ? it->second : "sha256:" + Normalize(name);
  return true;
}

Status FakeEngine::ListImages(std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("ListImages", "")) return *f;
  names->assign(images.begin(), images.end());
  return Status::OK();
}

Status FakeEngine::RemoveImage(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_.mu);
  if (auto f = Enter("RemoveImage", name)) return *f;
  // Only this name goes; other names with the same ID remain.
  if (images.erase(Normalize(name)) == 0) return Status::NoSuchImage("No such image: " + name);
  return Status::OK();
}

}  // namespace qbk
