// For tests: a sink that keeps what it is given.
#ifndef QUILLBECK_TESTING_COLLECT_SINK_H_
#define QUILLBECK_TESTING_COLLECT_SINK_H_

#include <string>
#include <string_view>

#include "engine/engine_client.h"

namespace qbk {

struct CollectSink : StreamSink {
  std::string data;
  bool Write(std::string_view bytes) override {
    data.append(bytes);
    return true;
  }
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_COLLECT_SINK_H_
