// What the user sees of an engine transfer (a pull or a push): the
// progress records in the log and the status line on a terminal.
#ifndef QUILLBECK_STEPS_TRANSFER_STATUS_H_
#define QUILLBECK_STEPS_TRANSFER_STATUS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/engine_client.h"
#include "log/status_line.h"
#include "log/step_log.h"

namespace qbk {

// A progress record in its default printed form, as the log shows it:
// {Status Progress {Current Total} ErrorMessage}, the progress bar text
// always empty.
std::string Printed(const ProgressRecord& record);

// The status line of a pull or a push: layers done of layers known and
// bytes moved of bytes known, summed over the layers' progress records, and
// the rate; once a pull has downloaded every layer, the extraction that
// follows. A layer that is done is shown at once. Does nothing unless the
// log shows a status.
class TransferStatus {
 public:
  // `verb` begins the line: "Pulling" or "Pushing".
  explicit TransferStatus(const char* verb) : verb_(verb) {}
  bool active() const { return line_.active(); }
  // One record: its layer ("id"), status and progress detail; draws the
  // line when due.
  void Record(const ProgressRecord& record);

  struct Layer {
    int64_t current = 0;
    int64_t total = 0;
    bool downloaded = false;  // a pull's layer, waiting for its extraction
    bool done = false;
  };
  // What the line shows, summed over the layers.
  struct Totals {
    size_t layers = 0;
    size_t done = 0;
    size_t downloaded = 0;
    int64_t current = 0;
    int64_t total = 0;
    bool operator==(const Totals&) const = default;
  };
  static Totals Sum(const std::map<std::string, Layer>& layers);
  // The totals so far, kept as records arrive (never summed anew, so that a
  // transfer of many layers costs no more per record than one of few).
  const Totals& totals() const { return totals_; }
  const std::map<std::string, Layer>& layers() const { return layers_; }
  // The text of the line for `totals`, `seconds` after the start, at the
  // average `rate` ("4.5 MB/s"):
  //   "VERB: N s"                           no layer named yet (Podman's)
  //   "VERB: D/N layers"                    no sizes known yet
  //   "VERB: D/N layers, C of T, RATE"      moving bytes
  //   "Extracting: D/N layers, T"           a pull with every layer downloaded
  static std::string Text(const char* verb, const Totals& totals, double seconds,
                          const std::string& rate);
  // Takes a record into the layers' state (that of its layer, if any).
  void Update(const ProgressRecord& record);

 private:
  const char* verb_;
  std::map<std::string, Layer> layers_;
  Totals totals_;
  int64_t counts_shown_ = -1;  // the layers done and downloaded when last drawn
  StatusLine line_;
};

// What the user sees of a transfer's progress, record by record: each record
// logged at the progress level of the step's log, or, for a value that is
// not a record, the warning "Decode log message error: ...". Where the
// stream stops being JSON, that is reported once and the rest of the stream
// is dropped. On a terminal the records also feed the status line.
//
// A push's view (kPush) only feeds the status line: it logs nothing, and a
// stream that is not JSON just ends its status.
class ProgressView : public ProgressObserver {
 public:
  enum Kind { kPull, kPush };
  explicit ProgressView(const StepLog& log, Kind kind = kPull);

  void OnRecord(const ProgressRecord& record) override;
  void OnOddValue(const std::string& why) override;
  void OnBroken(const std::string& why) override;

 private:
  Kind kind_;
  Logger progress_;
  Logger warn_;
  bool broken_ = false;
  TransferStatus status_;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_TRANSFER_STATUS_H_
