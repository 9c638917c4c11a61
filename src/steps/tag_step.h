// The tag step: gives an image of the engine a further name.
//
//   qbk.task('release').tag('app').as('reg:5000/group/app:1.0')
#ifndef QUILLBECK_STEPS_TAG_STEP_H_
#define QUILLBECK_STEPS_TAG_STEP_H_

#include <string>

#include "context/step.h"

namespace qbk {

// The engine's tag parameters.
struct TagImageOptions {
  std::string repo;
  std::string tag;
  bool force = false;
};

struct tagStep : public Step {
  std::string originalName;  // the image to tag, as declared
  TagImageOptions tagImageOptions;

  // Logs "Tag Image [ORIGINAL] as [REPO:TAG]" (STEP).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Tags the image through the runtime's client (force on); returns the
  // client's error.
  Status Take(StepContext& context) const override;
  // "tag": originalName, repo, tag, force.
  StepDescription Describe() const override;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_TAG_STEP_H_
