// For tests: a sink that keeps what it is given, and an observer that keeps
// the progress it is given as lines of text.
#ifndef QUILLBECK_TESTING_COLLECT_SINK_H_
#define QUILLBECK_TESTING_COLLECT_SINK_H_

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_client.h"

namespace qbk {

struct CollectSink : StreamSink {
  std::string data;
  bool Write(std::string_view bytes) override {
    data.append(bytes);
    return true;
  }
};

// Each call as one line: "record ID|STATUS|CURRENT|TOTAL|ERROR",
// "odd WHY" or "broken WHY".
struct CollectProgress : ProgressObserver {
  std::vector<std::string> calls;
  void OnRecord(const ProgressRecord& r) override {
    calls.push_back("record " + r.id + "|" + r.status + "|" + std::to_string(r.current) + "|" +
                    std::to_string(r.total) + "|" + r.error +
                    (r.digest.empty() ? "" : "|" + r.digest));
  }
  void OnOddValue(const std::string& why) override { calls.push_back("odd " + why); }
  void OnBroken(const std::string& why) override { calls.push_back("broken " + why); }
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_COLLECT_SINK_H_
