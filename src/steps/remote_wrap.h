// The remote wrap: a wrap step executed by a copy of the tool inside a
// container of the engine, from the tool's own image, with the engine's
// socket and the source directory of the engine's host bound into it. The
// step travels as the encoded wrap task on the container's command line:
//
//   quillbeck/tool:latest --wrap '{"SourceDir":"/source","TargetDir":...}'
//
// and the inner tool (`--wrap` mode) performs the local wrap through the
// bound socket.
#ifndef QUILLBECK_STEPS_REMOTE_WRAP_H_
#define QUILLBECK_STEPS_REMOTE_WRAP_H_

#include <memory>
#include <string>

#include "steps/run_step.h"
#include "steps/wrap_step.h"

namespace qbk {

// The image of the tool that runs encoded wrap tasks.
extern const char kToolImage[];

// The encoded wrap task: compact JSON of the six keys SourceDir, TargetDir,
// ParentImage, NewRepositoryName, Config (the engine's names, see
// ConfigToJson) and ForbidRemoteRetry, in this order.
std::string EncodeWrapTask(const asImage& step);

// Reads an encoded wrap task. Unknown keys are ignored, missing ones stay
// empty. Fails with the JSON reader's error when the text is not JSON, not
// an object, or a value does not fit its field.
Status DecodeWrapStep(const std::string& text, std::unique_ptr<asImage>* out);

// The run step that carries `step` to the tool's image: command "--wrap"
// and the task of a copy whose SourceDir is "/source"; binds
// "/var/run/docker.sock:/sock" and "SOURCE:/source" with SourceDir as
// declared.
executeImage forRemoteExecution(const asImage& step);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_REMOTE_WRAP_H_
