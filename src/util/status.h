// Errors as values. A Status is either OK or carries the exact message the
// user reads in the failure line; it travels unchanged up to the entry point.
// A Status must be looked at: a result that is ignored on purpose is cast to
// void with a comment that says why.
#ifndef QUILLBECK_UTIL_STATUS_H_
#define QUILLBECK_UTIL_STATUS_H_

#include <string>
#include <utility>

namespace qbk {

class [[nodiscard]] Status {
 public:
  // An OK status.
  Status() = default;

  static Status OK() { return Status(); }
  // A failure whose message is `message`, shown to the user as it stands.
  static Status Error(std::string message) { return Status(Kind::kError, std::move(message)); }
  // The command line asked for help; not a failure for the exit status.
  static Status HelpRequested() { return Status(Kind::kHelp, "flag: help requested"); }
  // The engine has no such image (it answered 404 to a create request), or
  // found none in the registry (404 to a pull).
  static Status NoSuchImage(std::string message) {
    return Status(Kind::kNoSuchImage, std::move(message));
  }
  // The run was interrupted by a signal (see util/interrupt.h).
  static Status Interrupted() { return Status(Kind::kInterrupted, "interrupted"); }

  bool ok() const { return kind_ == Kind::kOk; }
  bool IsHelpRequest() const { return kind_ == Kind::kHelp; }
  bool IsNoSuchImage() const { return kind_ == Kind::kNoSuchImage; }
  bool IsInterrupted() const { return kind_ == Kind::kInterrupted; }
  // The message; empty for OK.
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kOk, kError, kHelp, kNoSuchImage, kInterrupted };
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
};

// A Status with a printf-formatted message.
Status Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qbk

#endif  // QUILLBECK_UTIL_STATUS_H_
