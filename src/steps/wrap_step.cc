#include "steps/wrap_step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "log/qlog.h"
#include "log/status_line.h"
#include "pack/packer.h"
#include "steps/docker_helpers.h"
#include "steps/wrap_cache.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

constexpr char kCommitComment[] = "Created with Quillbeck";

// How long a phase of the wrap goes without other progress shown before its
// own status shows (on a terminal).
constexpr std::chrono::milliseconds kPhaseQuiet{1000};

// Before anything is made on a local engine: the source must exist, and a
// regular file needs a target directory, since the image would otherwise
// hold it under the name ".".
Status CheckLocalSource(const asImage& step, const std::string& source) {
  // Only looked at, never opened for reading: a device or a pipe as the
  // source is not disturbed here.
  int fd = open(source.c_str(), O_PATH | O_CLOEXEC);
  // A source this user may not reach may still be packed next to the
  // engine, whose side may be granted it: the wrap goes on and falls back
  // there.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return Status::OK();
  if (fd < 0) {
    return Errorf("The wrap source [%s] cannot be read: open %s: %s", step.SourceDir.c_str(),
                  source.c_str(), ErrnoText(errno).c_str());
  }
  struct stat st;
  int rc = fstat(fd, &st);
  int err = errno;
  close(fd);
  if (rc != 0) {
    return Errorf("The wrap source [%s] cannot be read: stat %s: %s", step.SourceDir.c_str(),
                  source.c_str(), ErrnoText(err).c_str());
  }
  if (S_ISREG(st.st_mode) && step.TargetDir.empty()) {
    std::string name = source.substr(source.rfind('/') + 1);
    return Errorf(
        "The wrap source [%s] is a file: a file needs at(...) to name the path it takes in the "
        "image, as in .at('/app/%s')",
        step.SourceDir.c_str(), name.c_str());
  }
  return Status::OK();
}

// The source's path on this host. Given with a trailing "/" or "/.", a
// source that is a symbolic link is followed, as the system follows it in
// such a path, and one that is not a directory fails ("not a directory").
Status ResolveSource(const asImage& step, const StepContext& context, std::string* source) {
  Status s = context.work_dir.Resolve(step.SourceDir, source);
  if (!s.ok()) return s;
  const std::string& given = step.SourceDir;
  if (!EndsWith(given, "/") && !EndsWith(given, "/.")) return Status::OK();
  const std::string as_directory = *source + "/";
  int fd = open(as_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return Status::OK();
  if (fd < 0) {
    return Errorf("The wrap source [%s] cannot be read: open %s: %s", given.c_str(),
                  as_directory.c_str(), ErrnoText(errno).c_str());
  }
  close(fd);
  struct stat st;
  if (lstat(source->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Status::OK();
  char* real = realpath(as_directory.c_str(), nullptr);
  if (real == nullptr) {
    return Errorf("The wrap source [%s] cannot be read: realpath %s: %s", given.c_str(),
                  as_directory.c_str(), ErrnoText(errno).c_str());
  }
  *source = real;
  free(real);
  return Status::OK();
}

// Creates the unstarted container (pulling its image if need be, which
// shows its own progress).
Status CreatePhase(const StepContext& context, const Config& config, CreatedContainer* c) {
  RunningStatus phase("Creating the container", kPhaseQuiet);
  return createContainer(context.client, context.credentials, config, HostConfig(), c, context.log);
}

// The outcome of an engine call that read a packing stream: the packing
// error first, unless packing failed only because the call stopped reading
// early, in which case the call's own error says why. Sets *no_retry
// when the outcome is a packing error that the tool next to the engine, on
// this same host, would meet again: any but a denied access, which the
// engine's side may be granted.
Status PackedCallResult(PackingJob& job, const Status& call, bool* no_retry) {
  Status packed = job.Finish();
  if (!packed.ok() && !(job.ReaderWentAway() && !call.ok())) {
    if (no_retry != nullptr) *no_retry = !PackingDenied(packed);
    return packed;
  }
  return call;
}

// A container that is never started, made from `image`: a shell for its
// entry point, so that the engine takes it whether or not the image has a
// command, and none of the image's command. The commit gives the new image
// its entry point and command (ImageConfig).
Config Unstarted(const std::string& image) {
  Config config;
  config.Image = image;
  config.Entrypoint = StringList{"/bin/sh"};
  return config;
}

// The settings the new image is committed with: the step's, with the entry
// point and command of `base` (none for a wrap without a base image) where
// the step sets none, as a build from the base image keeps them. An entry
// point of the step's own drops the base's command. The entry point is
// always given, empty when there is none, so that the engine keeps none of
// the unstarted container's.
Config ImageConfig(const asImage& step, const Config& base) {
  Config config = step.Config;
  if (!config.Entrypoint) {
    config.Entrypoint = base.Entrypoint ? *base.Entrypoint : StringList{};
    if (!config.Cmd) config.Cmd = base.Cmd;
  }
  return config;
}

// What a local wrap has made on the engine. On the way out of a failed or
// interrupted wrap, the temporary image is removed where the engine lets it
// go, an image under the step's name is removed, the container is kept for
// inspection after a failure but removed after an interruption (never
// started, it holds only what was packed, and the tree is still on the
// host), and whatever stays is named in one warning.
class WrapObjects {
 public:
  WrapObjects(EngineClient* client, const StepLog& log) : client_(client), warn_(log.warn()) {}
  WrapObjects(const WrapObjects&) = delete;
  WrapObjects& operator=(const WrapObjects&) = delete;

  void set_temporary(const std::string& name) { temporary_ = name; }
  // The import of the temporary image failed after the whole archive was
  // sent: the engine may still make the image, so its absence now does not
  // mean it was never made.
  void set_temporary_uncertain() { temporary_uncertain_ = true; }
  void set_container(const CreatedContainer& c) { container_ = c; }
  void set_committed(const std::string& name) { committed_ = name; }

  // Ends the wrap with the outcome `s`: on success removes the container and
  // the temporary image; on failure cleans up as said above. Returns the
  // step's outcome.
  Status Finish(Status s) {
    CleanupScope cleanup;  // also after an interruption
    RunningStatus phase("Cleaning up", kPhaseQuiet);
    if (s.ok() && !container_.ID.empty()) {
      s = client_->RemoveContainer(container_.ID, /*force=*/false, /*remove_volumes=*/false);
      if (s.ok()) container_ = CreatedContainer();
    } else if (s.IsInterrupted() && !container_.ID.empty() &&
               client_->RemoveContainer(container_.ID, /*force=*/true, /*remove_volumes=*/false)
                   .ok()) {
      container_ = CreatedContainer();
    }
    if (!s.ok() && !committed_.empty()) {
      // A failed step leaves no image under its name; the outcome is of no
      // interest, since the image holds what the step was told to make.
      (void)client_->RemoveImage(committed_);
    }
    std::string left;
    if (!temporary_.empty()) {
      Status removed = client_->RemoveImage(temporary_);
      // An image the engine never made is not left behind.
      if (!removed.ok() && (!removed.IsNoSuchImage() || temporary_uncertain_)) {
        left = "image [" + temporary_ + "]";
      }
    }
    if (!s.ok() && !container_.ID.empty()) {
      left = "container [" + container_.Label() + "]" + (left.empty() ? "" : ", " + left);
    }
    if (!left.empty()) warn_.Logf("Wrap left on the engine: %s", left.c_str());
    return s;
  }

 private:
  EngineClient* client_;
  Logger warn_;
  std::string temporary_;
  bool temporary_uncertain_ = false;
  CreatedContainer container_;
  std::string committed_;
};

// A packing stream that notes whether it was read to its end.
class EndWatchingSource : public StreamSource {
 public:
  explicit EndWatchingSource(StreamSource* inner) : inner_(inner) {}
  ssize_t Read(char* buffer, size_t size) override {
    ssize_t n = inner_->Read(buffer, size);
    if (n == 0) ended_ = true;
    return n;
  }
  bool ended() const { return ended_; }

 private:
  StreamSource* inner_;
  bool ended_ = false;
};

// Commits the container as NewRepositoryName with the image settings. The
// commit request always completes, since the engine finishes it anyway; an
// interruption during it fails the step afterwards.
Status Commit(const asImage& step, EngineClient* client, const CreatedContainer& c,
              const Config& base, WrapObjects* objects, StepContext& context) {
  StepReport* report = &context.report;
  std::string repo, tag;
  repoNameAndTagFrom(step.NewRepositoryName, &repo, &tag);
  if (InterruptRequested()) return Status::Interrupted();
  std::string image_id;
  Status s;
  {
    CleanupScope whole_request;
    RunningStatus phase("Committing", kPhaseQuiet);
    s = client->CommitContainer(c.ID, repo, tag, kCommitComment, "", ImageConfig(step, base),
                                &image_id);
  }
  if (!s.ok()) return s;
  objects->set_committed(repo + ":" + tag);
  report->image_id = image_id;
  if (InterruptRequested()) return Status::Interrupted();
  context.log.debug().Logf("Committed container [%s] as [%s:%s]", c.Label().c_str(), repo.c_str(),
                           tag.c_str());
  return Status::OK();
}

}  // namespace

StepDescription asImage::Describe() const {
  StepDescription d("wrap");
  d.Text("SourceDir", SourceDir)
      .Text("TargetDir", TargetDir)
      .Text("ParentImage", ParentImage)
      .Text("NewRepositoryName", NewRepositoryName)
      .AddConfig("Config", Config)
      .Flag("ForbidRemoteRetry", ForbidRemoteRetry);
  if (Cached) d.Flag("Cached", true);
  if (!Owner.empty()) d.Text("Owner", Owner);
  return d;
}

Status ParseOwner(const std::string& text, PackOwner* out) {
  const size_t colon = text.find(':');
  int64_t ids[2];
  const std::string parts[2] = {text.substr(0, colon),
                                colon == std::string::npos ? "" : text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    bool ok = !p.empty() && p.size() <= 10;
    for (char c : p) ok = ok && c >= '0' && c <= '9';
    ids[i] = ok ? std::stoll(p) : -1;
    // The largest ID is the "no owner" of chown(2).
    if (ids[i] < 0 || ids[i] >= 4294967295LL) {
      return Errorf("the owner [%s] is not UID:GID, two numbers as in '0:0'", text.c_str());
    }
  }
  out->uid = ids[0];
  out->gid = ids[1];
  return Status::OK();
}

PackOptions asImage::PackingOptions(const StepLog& log) const {
  PackOptions options;
  options.debug = log.debug();
  options.warn = log.warn();
  options.declared = SourceDir;
  PackOwner owner;
  if (!Owner.empty() && ParseOwner(Owner, &owner).ok()) options.owner = owner;
  return options;
}

std::string asImage::StartText() const {
  return "Wrap [" + SourceDir + "] as [" + NewRepositoryName + "]";
}

void asImage::ShowStartInfo(const StepLog& log) const {
  log.step().Logf("%s", StartText().c_str());
}

std::string asImage::CacheVerdict(StepContext& context) const {
  if (!Cached) return "";
  if (!context.engine_answers) return kEngineUnknownVerdict;
  if (context.isUsingRemoteInstance()) return "runs: the cache is off";
  std::string source;
  if (!ResolveSource(*this, context, &source).ok()) return "runs: the source cannot be read";
  return WrapCache(*this, context, source).Verdict();
}

Status asImage::Take(StepContext& context) const {
  std::string repo, tag;
  repoNameAndTagFrom(NewRepositoryName, &repo, &tag);
  Status s = CheckImageName(repo, tag);
  if (!s.ok()) return s;
  if (context.isUsingRemoteInstance()) {
    if (Cached) {
      context.log.info().Logf(
          "Cache off: the engine is reached over TCP, and the working directory is on its host");
    }
    s = executeRemotelyIn(context);
    if (s.ok()) context.report.image = repo + ":" + tag;
    return s;
  }
  // A source that is not there, or cannot be packed, fails at once: a
  // remote retry would see the same host path.
  std::string source;
  s = ResolveSource(*this, context, &source);
  if (!s.ok()) return s;
  s = CheckLocalSource(*this, source);
  if (!s.ok()) return s;
  std::optional<WrapCache> cache;
  if (Cached) {
    cache.emplace(*this, context, source);
    if (cache->Skip(repo, tag)) return Status::OK();
  }
  // A tree that cannot be packed here for any reason but a denied access (a
  // tree too deep, a socket in it) cannot be packed next to the engine
  // either: it is this host.
  bool no_retry = false;
  PackWatcher* watcher = cache ? cache->watcher() : nullptr;
  s = ParentImage.empty() ? wrapWithoutBaseImageLocally(context, &no_retry, watcher)
                          : wrapWithBaseImageLocally(context, &no_retry, watcher);
  // Only what was packed here is known well enough to be recorded.
  const bool packed_here = s.ok();
  if (!(s.ok() || ForbidRemoteRetry || s.IsInterrupted() || no_retry)) {
    context.log.warn().Logf(
        "Local execution errorred with error [%s], retrying with remote execution",
        s.message().c_str());
    s = executeRemotelyIn(context);
  }
  if (s.ok()) context.report.image = repo + ":" + tag;
  if (packed_here && cache) cache->Record();
  return s;
}

Status asImage::wrapWithoutBaseImageLocally(StepContext& context, bool* no_retry,
                                            PackWatcher* watcher) const {
  EngineClient* client = context.client;
  std::string source;
  Status s = ResolveSource(*this, context, &source);
  if (!s.ok()) return s;
  const std::string temporary = "image-" + randomIdentifier();
  WrapObjects objects(client, context.log);
  // Also when the import fails, since the engine may have made the image
  // all the same.
  objects.set_temporary(temporary + ":latest");
  PackOptions options = PackingOptions(context.log);
  options.watcher = watcher;
  options.env = context.env;
  PackingJob job(source, TargetDir, std::move(options));
  EndWatchingSource archive(job.stream());
  {
    // Once the tree is sent, the engine still writes the layer; the import
    // then runs to its end even when interrupted, so that what it made is
    // known and removed.
    RunningStatus phase("Importing", kPhaseQuiet);
    s = client->ImportImage(&archive, temporary, "latest");
  }
  s = PackedCallResult(job, s, no_retry);
  if (!s.ok() && archive.ended()) objects.set_temporary_uncertain();
  if (!s.ok()) return objects.Finish(s);
  if (InterruptRequested()) return objects.Finish(Status::Interrupted());
  context.log.debug().Logf("Imported [%s] as [%s]", source.c_str(), temporary.c_str());

  CreatedContainer c;
  s = CreatePhase(context, Unstarted(temporary), &c);
  if (!s.ok()) return objects.Finish(s);
  objects.set_container(c);
  return objects.Finish(Commit(*this, client, c, {}, &objects, context));
}

Status asImage::wrapWithBaseImageLocally(StepContext& context, bool* no_retry,
                                         PackWatcher* watcher) const {
  EngineClient* client = context.client;
  std::string source;
  Status s = ResolveSource(*this, context, &source);
  if (!s.ok()) return s;
  WrapObjects objects(client, context.log);
  CreatedContainer c;
  s = CreatePhase(context, Unstarted(ParentImage), &c);
  if (!s.ok()) {
    // Next to the engine the same base would be pulled the same way.
    if (no_retry != nullptr) *no_retry = true;
    return objects.Finish(s);
  }
  objects.set_container(c);
  // The base image is there now: creating the container pulled it if need be.
  struct Config base;
  s = client->InspectImage(ParentImage, &base);
  if (!s.ok()) return objects.Finish(s);

  PackOptions options = PackingOptions(context.log);
  options.watcher = watcher;
  options.env = context.env;
  PackingJob job(source, TargetDir, std::move(options));
  {
    RunningStatus phase("Uploading", kPhaseQuiet);
    s = client->UploadToContainer(c.ID, "/", job.stream());
  }
  s = PackedCallResult(job, s, no_retry);
  if (!s.ok()) return objects.Finish(s);
  context.log.debug().Logf("Uploaded [%s] into container [%s]", source.c_str(), c.Label().c_str());
  return objects.Finish(Commit(*this, client, c, base, &objects, context));
}

}  // namespace qbk
