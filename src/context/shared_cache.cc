#include "context/shared_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "cache/archive_error.h"
#include "cache/entry_checks.h"
#include "cache/tree_listing.h"
#include "pack/byte_pipe.h"
#include "pack/packer.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

// How an entry is packed to be sent: logged by the step that sends it.
PackOptions EntryPacking(const Logger& debug) {
  PackOptions options;
  options.debug = debug;
  return options;
}

// Feeds an archive arriving from the registry or the engine into a pipe
// that a worker reads with libarchive; refused() once the reader stopped.
class PipeSink : public StreamSink {
 public:
  explicit PipeSink(BytePipe* pipe) : pipe_(pipe) {}
  bool Write(std::string_view bytes) override {
    if (pipe_->Write(bytes.data(), bytes.size())) return true;
    refused_ = true;
    return false;
  }
  bool refused() const { return refused_; }

 private:
  BytePipe* pipe_;
  bool refused_ = false;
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

// The tar headers and folders a layer may hold beside its entry.
constexpr uint64_t kLayerSlack = uint64_t{1} << 20;

// Writes the member "entry" of the tar read from `pipe` to `path`. An
// entry is untrusted: what the tar inflates to is bounded by `limit` (the
// store's), the entry by the size its header declares and by `limit`, and
// reading stops at the first byte past either, with nothing written past
// it; *breached says that it failed so (or for a sparse entry).
Status ExtractEntry(BytePipe* pipe, const std::string& path, uint64_t limit, bool* breached) {
  *breached = false;
  // Inflated first, then read as a tar: what one member's header takes is
  // bounded in inflated bytes (BoundedTarSource).
  auto reader = std::make_unique<PipeReader>();
  reader->pipe = pipe;
  struct archive* inflated = archive_read_new();
  archive_read_support_format_raw(inflated);
  archive_read_support_filter_all(inflated);  // a layer pushed by an engine is compressed
  struct archive_entry* stream = nullptr;
  Status s;
  if (archive_read_open(inflated, reader.get(), nullptr, ReadPipe, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(inflated, &stream) != ARCHIVE_OK) {
    s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(inflated).c_str());
  }
  auto source = std::make_unique<BoundedTarSource>(
      [inflated](char* buffer, size_t size, std::string* why) -> ssize_t {
        const la_ssize_t n = archive_read_data(inflated, buffer, size);
        if (n < 0) *why = ArchiveErrorText(inflated);
        return n;
      });
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (s.ok() && source->Open(a) != ARCHIVE_OK) {
    s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(a).c_str());
  }
  const uint64_t inflated_limit = limit + kLayerSlack;
  const Status too_big_ =
      Errorf("the shared entry inflates to more than the cache may hold (%llu bytes)",
             static_cast<unsigned long long>(limit));
  auto breach = [breached](Status why) {
    *breached = true;
    return why;
  };
  auto too_big = [&] { return breach(too_big_); };
  // Every member's data is read here, counted, rather than skipped unseen.
  auto read_member = [&](int fd, la_int64_t declared) {
    la_int64_t written = 0;
    bool sparse = false;
    Status s = ReadMemberData(
        a, declared, false,
        [&](const void* buf, size_t size, int64_t) {
          if (static_cast<uint64_t>(archive_filter_bytes(a, 0)) > inflated_limit) return too_big();
          written += static_cast<la_int64_t>(size);
          if (fd < 0) return Status::OK();
          if (written > declared)
            return breach(Status::Error("the shared entry is longer than it declares"));
          for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, static_cast<const char*>(buf) + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              return Errorf("cannot write [%s]: %s", ForLog(path).c_str(),
                            ErrnoText(errno).c_str());
            }
            done += static_cast<size_t>(n);
          }
          return Status::OK();
        },
        &sparse);
    if (sparse) return breach(Status::Error("the shared entry is a sparse file"));
    return s;
  };
  struct archive_entry* entry = nullptr;
  bool done = false;
  while (s.ok() && !done) {
    int r = source->NextHeader(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      s = Errorf("the shared entry cannot be read: %s", ArchiveErrorText(a).c_str());
      if (source->header_too_big()) s = breach(s);
      break;
    }
    if (static_cast<uint64_t>(archive_filter_bytes(a, 0)) > inflated_limit) {
      s = too_big();
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG ||
        std::string(archive_entry_pathname(entry)) != "entry") {
      s = read_member(-1, archive_entry_size(entry));
      continue;
    }
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 0 || static_cast<uint64_t>(declared) > limit) {
      s = too_big();
      break;
    }
    if (archive_entry_sparse_count(entry) > 0) {
      s = breach(Status::Error("the shared entry is a sparse file"));
      break;
    }
    int fd = CreateTempFile(path, O_WRONLY);
    if (fd < 0) {
      s = Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
      break;
    }
    s = read_member(fd, declared);
    close(fd);
    done = true;
  }
  if (s.ok() && !done) s = Status::Error("the shared entry holds no entry");
  archive_read_free(a);
  archive_read_free(inflated);
  // Whatever is left of a layer that was read is read and dropped, so the
  // sending side never waits; a refused one is not read further (the
  // reader's end is closed, and the sending stops).
  char sink[4096];
  while (s.ok() && pipe->Read(sink, sizeof sink) > 0) {
  }
  return s;
}

}  // namespace

namespace {

// The credentials for the registry of `repo`.
Status AuthFor(const CredentialSource& credentials, const std::string& repo, RegistryAuth* auth) {
  Credentials found;
  Status s = credentials.ForServer(serverOfRepo(repo), &found);
  if (s.ok()) *auth = found.auth;
  return s;
}

}  // namespace

namespace {

// Receives the entry `key` into `store`: `deliver` writes a tar holding the
// file "entry" (compressed or not) into the sink it is given, and says
// whether there was one. *found: whether it was installed; *breached:
// whether what was sent broke a bound of the entry's.
Status ReceiveEntry(CacheStore* store, const std::string& key,
                    const std::function<Status(StreamSink*, bool*)>& deliver, bool* found,
                    bool* breached) {
  *found = false;
  *breached = false;
  const std::string path = store->NewEntryPath(key);
  if (path.empty()) return Status::Error("the cache's folder cannot be made");
  BytePipe pipe;
  Status extracted;
  std::thread worker([&] {
    extracted = ExtractEntry(&pipe, path, store->limit(), breached);
    pipe.CloseReader();
  });
  PipeSink sink(&pipe);
  bool delivered = false;
  Status s = deliver(&sink, &delivered);
  pipe.CloseWriter();
  worker.join();
  // Stopped by what was read, the delivery fails for the reader's reason.
  if (s.ok() && delivered) {
    s = extracted;
  } else if (sink.refused() && !extracted.ok() && !s.IsInterrupted()) {
    s = extracted;
  }
  if (s.ok() && delivered) s = store->Install(key, path);
  unlink(path.c_str());  // gone when installed; what is left of a failure
  *found = s.ok() && delivered;
  return s;
}

}  // namespace

DirectRegistry::~DirectRegistry() = default;

bool DirectRegistry::reachable() const {
  return allowed_ && !failed_ && RegistryClient::Reaches(repo_);
}

RegistryClient* DirectRegistry::Client(Status* s) {
  if (client_ == nullptr) {
    RegistryAuth auth;
    *s = AuthFor(credentials_, repo_, &auth);
    if (!s->ok()) {
      failed_ = true;  // the engine's way says why
      return nullptr;
    }
    client_ = std::make_unique<RegistryClient>(repo_, auth, limits_);
  }
  return client_.get();
}

Status DirectRegistry::Failed(const Status& s, bool unreached) {
  // A registry past a bound is not asked through the engine either.
  if (client_->gave_up()) {
    if (given_up_.ok()) given_up_ = s;
  } else if (unreached && !s.IsInterrupted()) {
    failed_ = true;
  }
  return s;
}

bool DirectRegistry::GivenUp(Status* s) const {
  if (client_ == nullptr || !client_->gave_up() || given_up_.ok()) return false;
  *s = given_up_;
  return true;
}

Status DirectRegistry::Has(const std::string& key, Presence* presence) {
  std::lock_guard<std::mutex> lock(mu_);
  *presence = Presence::kUnknown;
  if (Status given_up; GivenUp(&given_up)) return given_up;
  Status s;
  RegistryClient* direct = Client(&s);
  if (direct == nullptr) return s;
  bool there = false;
  s = direct->HasTag(key, &there);
  if (!s.ok()) return Failed(s, true);
  *presence = there ? Presence::kThere : Presence::kMissing;
  return s;
}

Status DirectRegistry::Put(const std::string& key, const Logger& debug, bool* sent) {
  std::lock_guard<std::mutex> lock(mu_);
  *sent = false;
  if (Status given_up; GivenUp(&given_up)) return given_up;
  if (access(store_->EntryPath(key).c_str(), R_OK) != 0) return Status::OK();
  Status s;
  RegistryClient* direct = Client(&s);
  if (direct == nullptr) return s;
  PackingJob job(store_->EntryPath(key), "entry", EntryPacking(debug));
  s = direct->PushLayer(key, job.stream());
  Status packed = job.Finish();
  if (s.ok() && !packed.ok()) s = packed;
  *sent = s.ok();
  return Failed(s, !s.ok());
}

Status DirectRegistry::Get(const std::string& key, bool* found) {
  std::lock_guard<std::mutex> lock(mu_);
  *found = false;
  if (Status given_up; GivenUp(&given_up)) return given_up;
  Status s;
  RegistryClient* direct = Client(&s);
  if (direct == nullptr) return s;
  bool failed = false;
  bool breached = false;
  bool refused = false;  // the store stopped taking what was sent
  s = ReceiveEntry(
      store_, key,
      [&](StreamSink* sink, bool* there) {
        Status s = direct->FetchLayer(
            key, store_->limit() + kLayerSlack,
            [sink, &refused](std::string_view bytes) {
              refused = !sink->Write(bytes);
              return !refused;
            },
            there);
        failed = !s.ok();
        return s;
      },
      found, &breached);
  // What was sent broke a bound, or could not be kept here (a full disk):
  // the engine is not asked for it, which would fail the same way.
  return Failed(s, failed && !refused && !breached);
}

Status EngineRegistry::Has(const std::string&, Presence* presence) {
  *presence = Presence::kUnknown;  // asking costs a pull
  return Status::OK();
}

Status EngineRegistry::Put(const std::string& key, const Logger& debug, bool* sent) {
  *sent = false;
  RegistryAuth auth;
  Status s = AuthFor(credentials_, repo_, &auth);
  if (!s.ok()) return s;
  const std::string entry = store_->EntryPath(key);
  if (access(entry.c_str(), R_OK) != 0) return Status::OK();
  // Imported under a name of its own with the tag every engine keeps,
  // then named REPO:KEY.
  const std::string imported = "quillbeck-cache-entry-" + randomIdentifier();
  PackingJob job(entry, "entry", EntryPacking(debug));
  s = client_->ImportImage(job.stream(), imported, "latest");
  Status packed = job.Finish();
  if (s.ok() && !packed.ok()) s = packed;
  if (s.ok()) s = client_->TagImage(imported + ":latest", repo_, key);
  if (s.ok()) s = client_->PushImage(repo_, key, auth, nullptr);
  CleanupScope cleanup;
  (void)client_->RemoveImage(repo_ + ":" + key);
  Status removed = client_->RemoveImage(imported + ":latest");
  if (s.ok()) s = removed;
  *sent = s.ok();
  return s;
}

Status EngineRegistry::PullKey(const std::string& key, bool* there) {
  *there = false;
  RegistryAuth auth;
  Status s = AuthFor(credentials_, repo_, &auth);
  if (!s.ok()) return s;
  s = client_->PullImage(repo_ + ":" + key, auth, nullptr);
  // Only the engine's "not found" is a miss: a refusal is a failure
  // whatever its message says.
  if (!s.ok()) return s.IsNoSuchImage() ? Status::OK() : s;
  *there = true;
  return Status::OK();
}

Status EngineRegistry::Get(const std::string& key, bool* found) {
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
  bool breached = false;
  return ReceiveEntry(
      store_, key,
      [&](StreamSink* sink, bool* there) {
        *there = true;
        return client_->ArchiveFromContainer(id, "/entry", sink);
      },
      found, &breached);
}

Status EngineRegistry::PushImage(const std::string& image_id, const std::string& key) {
  RegistryAuth auth;
  Status s = AuthFor(credentials_, repo_, &auth);
  if (!s.ok()) return s;
  s = client_->TagImage(image_id, repo_, key);
  if (!s.ok()) return s;
  s = client_->PushImage(repo_, key, auth, nullptr);
  CleanupScope cleanup;
  Status removed = client_->RemoveImage(repo_ + ":" + key);  // the image stays, by its ID
  return s.ok() ? removed : s;
}

Status EngineRegistry::FetchImage(const std::string& key, const std::string& repo,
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
