#include "context/shared_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
  Status s;
  if (archive_read_open(a, reader.get(), nullptr, ReadPipe, nullptr) != ARCHIVE_OK) {
    s = Errorf("the shared entry cannot be read: %s", archive_error_string(a));
  }
  struct archive_entry* entry = nullptr;
  bool done = false;
  while (s.ok() && !done) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      s = Errorf("the shared entry cannot be read: %s", archive_error_string(a));
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG ||
        std::string(archive_entry_pathname(entry)) != "entry") {
      continue;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      s = Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
      break;
    }
    if (archive_read_data_into_fd(a, fd) != ARCHIVE_OK) {
      s = Errorf("the shared entry cannot be read: %s", archive_error_string(a));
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

Status SharedCache::Push(CacheStore* store, const std::string& key) {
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
  const std::string path = store->NewEntryPath(key);
  if (path.empty()) return Status::Error("the cache's folder cannot be made");
  BytePipe pipe;
  Status extracted;
  std::thread worker([&] {
    extracted = ExtractEntry(&pipe, path);
    pipe.CloseReader();
  });
  PipeSink sink(&pipe);
  s = client_->ArchiveFromContainer(id, "/entry", &sink);
  pipe.CloseWriter();
  worker.join();
  if (s.ok()) s = extracted;
  if (s.ok()) s = store->Install(key, path);
  unlink(path.c_str());  // gone when installed; what is left of a failure
  if (s.ok()) *found = true;
  return s;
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
