#include "context/shared_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "cache/archive_error.h"
#include "cache/tree_listing.h"
#include "pack/byte_pipe.h"
#include "pack/packer.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

// Feeds an archive arriving from the engine into a pipe that a worker
// reads with libarchive.
class PipeSink : public StreamSink {
 public:
  explicit PipeSink(BytePipe* pipe) : pipe_(pipe) {}
  bool Write(std::string_view bytes) override { return pipe_->Write(bytes.data(), bytes.size()); }

 private:
  BytePipe* pipe_;
};

struct PipeReader {
  BytePipe* pipe;
  char buffer[64 * 1024];
};

la_ssize_t ReadPipe(struct archive*, void* data, const void** buf) {
  auto* r = static_cast<PipeReader*>(data);
  *buf = r->buffer;
  return static_cast<la_ssize_t>(r->pipe->Read(r->buffer, sizeof r->buffer));
}

// Writes the member "entry" of the tar read from `pipe` to `path`.
Status ExtractEntry(BytePipe* pipe, const std::string& path) {
  auto reader = std::make_unique<PipeReader>();
  reader->pipe = pipe;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_all(a);  // a layer pushed by an engine is compressed
  Status s;
  if (archive_read_open(a, reader.get(), nullptr, ReadPipe, nullptr) != ARCHIVE_OK) {
    s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(a).c_str());
  }
  struct archive_entry* entry = nullptr;
  bool done = false;
  while (s.ok() && !done) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(a).c_str());
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG ||
        std::string(archive_entry_pathname(entry)) != "entry") {
      continue;
    }
    int fd = CreateTempFile(path, O_WRONLY);
    if (fd < 0) {
      s = Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
      break;
    }
    if (archive_read_data_into_fd(a, fd) != ARCHIVE_OK) {
      s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(a).c_str());
    }
    close(fd);
    done = true;
  }
  if (s.ok() && !done) s = Status::Error("the shared entry holds no entry");
  archive_read_free(a);
  // Whatever is left is read and dropped, so the engine's side never waits.
  char sink[4096];
  while (pipe->Read(sink, sizeof sink) > 0) {
  }
  return s;
}

}  // namespace

bool IsUnknownToTheRegistry(const Status& s) {
  const std::string& m = s.message();
  return m.find("manifest unknown") != std::string::npos ||
         m.find("not found") != std::string::npos || m.find("does not exist") != std::string::npos;
}

Status SharedCache::Auth(RegistryAuth* auth) const {
  Credentials credentials;
  Status s = credentials_.ForServer(serverOfRepo(repo_), &credentials);
  if (s.ok()) *auth = credentials.auth;
  return s;
}

namespace {

// Receives the entry `key` into `store`: `deliver` writes a tar holding the
// file "entry" (compressed or not) into the sink it is given, and says
// whether there was one. *found: whether it was installed.
Status ReceiveEntry(CacheStore* store, const std::string& key,
                    const std::function<Status(StreamSink*, bool*)>& deliver, bool* found) {
  *found = false;
  const std::string path = store->NewEntryPath(key);
  if (path.empty()) return Status::Error("the cache's folder cannot be made");
  BytePipe pipe;
  Status extracted;
  std::thread worker([&] {
    extracted = ExtractEntry(&pipe, path);
    pipe.CloseReader();
  });
  PipeSink sink(&pipe);
  bool delivered = false;
  Status s = deliver(&sink, &delivered);
  pipe.CloseWriter();
  worker.join();
  if (s.ok() && delivered) s = extracted;
  if (s.ok() && delivered) s = store->Install(key, path);
  unlink(path.c_str());  // gone when installed; what is left of a failure
  *found = s.ok() && delivered;
  return s;
}

}  // namespace

SharedCache::~SharedCache() = default;

RegistryClient* SharedCache::Direct() {
  if (!direct_allowed_ || direct_failed_ || !RegistryClient::Reaches(repo_)) return nullptr;
  if (direct_ == nullptr) {
    RegistryAuth auth;
    if (!Auth(&auth).ok()) return nullptr;  // the engine's way says why
    direct_ = std::make_unique<RegistryClient>(repo_, auth);
  }
  return direct_.get();
}

Status SharedCache::Push(CacheStore* store, const std::string& key) {
  RegistryClient* direct = Direct();
  if (direct == nullptr) return PushThroughEngine(store, key);
  const std::string entry = store->EntryPath(key);
  if (access(entry.c_str(), R_OK) != 0) return Status::OK();
  PackingJob job(entry, "entry");
  Status s = direct->PushLayer(key, job.stream());
  Status packed = job.Finish();
  if (s.ok() && !packed.ok()) s = packed;
  if (s.ok() || s.IsInterrupted()) return s;
  direct_failed_ = true;
  return PushThroughEngine(store, key);
}

Status SharedCache::PushThroughEngine(CacheStore* store, const std::string& key) {
  RegistryAuth auth;
  Status s = Auth(&auth);
  if (!s.ok()) return s;
  const std::string entry = store->EntryPath(key);
  if (access(entry.c_str(), R_OK) != 0) return Status::OK();
  // Imported under a name of its own with the tag every engine keeps,
  // then named REPO:KEY.
  const std::string imported = "quillbeck-cache-entry-" + randomIdentifier();
  PackingJob job(entry, "entry");
  s = client_->ImportImage(job.stream(), imported, "latest");
  Status packed = job.Finish();
  if (s.ok() && !packed.ok()) s = packed;
  if (s.ok()) s = client_->TagImage(imported + ":latest", repo_, key);
  if (s.ok()) s = client_->PushImage(repo_, key, auth, nullptr);
  CleanupScope cleanup;
  (void)client_->RemoveImage(repo_ + ":" + key);
  Status removed = client_->RemoveImage(imported + ":latest");
  return s.ok() ? removed : s;
}

Status SharedCache::PullKey(const std::string& key, bool* there) {
  *there = false;
  RegistryAuth auth;
  Status s = Auth(&auth);
  if (!s.ok()) return s;
  s = client_->PullImage(repo_ + ":" + key, auth, nullptr);
  if (!s.ok()) return IsUnknownToTheRegistry(s) ? Status::OK() : s;
  *there = true;
  return Status::OK();
}

Status SharedCache::Fetch(CacheStore* store, const std::string& key, bool* found) {
  *found = false;
  RegistryClient* direct = Direct();
  if (direct == nullptr) return FetchThroughEngine(store, key, found);
  bool unreached = false;
  Status s = FetchDirect(direct, store, key, found, &unreached);
  if (!unreached || s.IsInterrupted()) return s;
  direct_failed_ = true;
  return FetchThroughEngine(store, key, found);
}

Status SharedCache::FetchDirect(RegistryClient* direct, CacheStore* store, const std::string& key,
                                bool* found, bool* unreached) {
  *unreached = false;
  return ReceiveEntry(
      store, key,
      [&](StreamSink* sink, bool* there) {
        Status s = direct->FetchLayer(
            key, [sink](std::string_view bytes) { return sink->Write(bytes); }, there);
        *unreached = !s.ok();
        return s;
      },
      found);
}

Status SharedCache::FetchThroughEngine(CacheStore* store, const std::string& key, bool* found) {
  *found = false;
  bool there = false;
  Status s = PullKey(key, &there);
  if (!s.ok() || !there) return s;
  const std::string image = repo_ + ":" + key;
  // Nothing of it stays on the engine.
  struct RemoveImageAtEnd {
    EngineClient* client;
    const std::string& image;
    ~RemoveImageAtEnd() {
      CleanupScope cleanup;
      (void)client->RemoveImage(image);
    }
  } remove_image{client_, image};
  Config config;
  config.Image = image;
  config.Cmd = StringList{"/entry"};
  std::string id;
  s = client_->CreateContainer("cache-" + randomIdentifier(), config, HostConfig(), &id);
  if (!s.ok()) return s;
  struct RemoveContainerAtEnd {
    EngineClient* client;
    const std::string& id;
    ~RemoveContainerAtEnd() {
      CleanupScope cleanup;
      (void)client->RemoveContainer(id, true, true);
    }
  } remove_container{client_, id};
  return ReceiveEntry(
      store, key,
      [&](StreamSink* sink, bool* there) {
        *there = true;
        return client_->ArchiveFromContainer(id, "/entry", sink);
      },
      found);
}

Status SharedCache::PushImage(const std::string& image_id, const std::string& key) {
  RegistryAuth auth;
  Status s = Auth(&auth);
  if (!s.ok()) return s;
  s = client_->TagImage(image_id, repo_, key);
  if (!s.ok()) return s;
  s = client_->PushImage(repo_, key, auth, nullptr);
  CleanupScope cleanup;
  Status removed = client_->RemoveImage(repo_ + ":" + key);  // the image stays, by its ID
  return s.ok() ? removed : s;
}

Status SharedCache::FetchImage(const std::string& key, const std::string& repo,
                               const std::string& tag, std::string* image_id) {
  image_id->clear();
  bool there = false;
  Status s = PullKey(key, &there);
  if (!s.ok() || !there) return s;
  const std::string image = repo_ + ":" + key;
  std::string id;
  s = client_->TagImage(image, repo, tag);
  if (s.ok()) s = client_->ImageID(image, &id);
  CleanupScope cleanup;
  Status removed = client_->RemoveImage(image);  // the image stays, by the target's name
  if (s.ok()) s = removed;
  if (s.ok()) *image_id = id;
  return s;
}

}  // namespace qbk
