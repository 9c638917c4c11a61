// The wrap step: packs a directory of the working tree into a new image,
// alone or on top of a base image, and names it.
//
//   qbk.task('package').wrap('dist').inImage('base').at('/app')
//      .withConfig{ cmd = { '/app/run' } }.as('app:1.0')
#ifndef QUILLBECK_STEPS_WRAP_STEP_H_
#define QUILLBECK_STEPS_WRAP_STEP_H_

#include <string>

#include "context/step.h"
#include "engine/container_config.h"
#include "pack/packer.h"

namespace qbk {

struct asImage : public Step {
  // The directory to pack; relative to the runtime's working directory
  // unless it begins with "/".
  std::string SourceDir;
  // Where the contents go in the image; empty: the image root.
  std::string TargetDir;
  // The base image; empty: the image holds the packed directory alone.
  std::string ParentImage;
  // The new image's name: a repository, optionally ":" and a tag.
  std::string NewRepositoryName;
  // The configuration stored with the new image.
  struct Config Config;
  // A failed local wrap is returned as it is, never retried remotely.
  bool ForbidRemoteRetry = false;
  // withCache(): the image is reused while the tree, the base image and the
  // settings are the same.
  bool Cached = false;
  // withOwner(): "UID:GID", the owner and group of every packed entry;
  // empty: each entry's own.
  std::string Owner;

  // Logs "Wrap [SOURCE] as [NAME]" (STEP) with SourceDir as declared.
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Wraps locally (with or without the base image); see the .cc.
  Status Take(StepContext& context) const override;
  // "wrap": SourceDir, TargetDir, ParentImage, NewRepositoryName, the
  // Config fields, ForbidRemoteRetry; Cached and Owner when set.
  StepDescription Describe() const override;
  std::string CacheVerdict(StepContext& context) const override;

  // The wrap done by the tool's image next to the engine (remote_wrap.h).
  Status executeRemotelyIn(StepContext& context) const;
  // The local wraps. *no_retry (when given) is set when the step failed in a
  // way the wrap next to the engine would meet again: the tree could not be
  // packed, or the base image could not be had (pulled, say).
  // `watcher`, when set, sees everything packed (the cache's digest).
  Status wrapWithoutBaseImageLocally(StepContext& context, bool* no_retry = nullptr,
                                     PackWatcher* watcher = nullptr) const;
  Status wrapWithBaseImageLocally(StepContext& context, bool* no_retry = nullptr,
                                  PackWatcher* watcher = nullptr) const;
  // How the tree is packed: with Owner, and the source named as declared;
  // the packer's lines go to `log`.
  PackOptions PackingOptions(const StepLog& log) const;
};

// Reads an owner "UID:GID" (two decimal numbers below 2^32 - 1). Fails with
// "the owner [TEXT] is not UID:GID, two numbers as in '0:0'".
Status ParseOwner(const std::string& text, PackOwner* out);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_WRAP_STEP_H_
