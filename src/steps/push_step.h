// The push step: sends an image of the engine to its registry with the
// credentials found for the registry server its name begins with.
//
//   qbk.task('release').push('reg:5000/group/app:1.0')
//   qbk.task('release').push('reg:5000/group/app', '1.0')
#ifndef QUILLBECK_STEPS_PUSH_STEP_H_
#define QUILLBECK_STEPS_PUSH_STEP_H_

#include <string>

#include "context/step.h"

namespace qbk {

struct pushStep : public Step {
  std::string name;  // the repository to push
  std::string tag;

  // Logs "Push image [NAME:TAG]" (STEP).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Looks up the credentials of the name's registry server and pushes. The
  // engine's progress is read to its end and not logged; an error record in
  // it fails the push; the digest the registry answered, when the records
  // carry one, goes to the step's report. On failure without credentials,
  // first logs the hint about missing authentication (WARN).
  Status Take(StepContext& context) const override;
  // "push": name, tag, and the registry the name's server picks.
  StepDescription Describe() const override;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_PUSH_STEP_H_
