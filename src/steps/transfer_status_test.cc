/*
 * Checks what a user sees of a pull or a push, from the layers' counters to the finished log
 * lines. For the status line, hand-made layers go through Sum and then Text, and random records go
 * through Update, whose running totals must equal a fresh Sum. For the log, raw stream chunks go
 * into a ProgressDecoder, which calls a ProgressView, and a LogCapture collects what the view logs
 * for comparison.
 */
#include "steps/transfer_status.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/stream_codec.h"
#include "testing/log_capture.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// What the status line of a transfer says, phase by phase.
TEST(TransferStatusTest, Text) {
  using Layers = std::map<std::string, TransferStatus::Layer>;
  // A layer's values stand in the order current, total, downloaded, done, so {1000, 1000, true,
  // false} is a layer that is downloaded but not done.
  struct Case {
    const char* verb;
    Layers layers;
    const char* want;
  } cases[] = {
      {"Pulling", {}, "Pulling: 3 s"},
      {"Pushing", {{"a", {}}, {"b", {}}}, "Pushing: 0/2 layers"},
      {"Pushing",
       {{"a", {500, 1000, true, true}}, {"b", {1500000, 3000000, false, false}}},
       "Pushing: 1/2 layers, 1.5 MB of 3.0 MB, 2.0 MB/s"},
      {"Pulling",
       {{"a", {1000, 1000, true, true}}, {"b", {2000000, 2000000, true, false}}},
       "Extracting: 1/2 layers, 2.0 MB"},
      {"Pulling",
       {{"a", {1000, 1000, true, true}}, {"b", {1000000, 2000000, false, false}}},
       "Pulling: 1/2 layers, 1.0 MB of 2.0 MB, 2.0 MB/s"},
      {"Pulling",
       {{"a", {1000, 1000, true, true}}},
       "Pulling: 1/1 layers, 1.0 kB of 1.0 kB, 2.0 MB/s"},
      // A push has nothing to extract.
      {"Pushing",
       {{"a", {1000, 1000, true, false}}},
       "Pushing: 0/1 layers, 1.0 kB of 1.0 kB, 2.0 MB/s"},
  };
  for (const Case& c : cases) {
    // Sum adds the layers before anything is rounded: 1000 + 1000000 of 1000 + 2000000 bytes reads
    // "1.0 MB of 2.0 MB". The 3.4 seconds appear only in the case without layers, as "3 s".
    EXPECT_EQ(TransferStatus::Text(c.verb, TransferStatus::Sum(c.layers), 3.4, "2.0 MB/s"), c.want)
        << c.want;
  }
}

// The totals kept record by record are those summed anew over the layers,
// whatever order the records come in and however often a layer repeats.
TEST(TransferStatusTest, RunningTotalsMatchTheSum) {
  const char* statuses[] = {"Downloading", "Pushing",       "Download complete",
                            "Extracting",  "Pull complete", "Already exists",
                            "Waiting",     "Pushed",        "Layer already exists",
                            "Pulling from"};
  TransferStatus status("Pulling");
  // The fixed seed gives the same records on each run, so a mismatch reported at some i can be
  // reproduced.
  std::mt19937 next(12345);
  for (int i = 0; i < 20000; ++i) {
    ProgressRecord p;
    p.status = statuses[next() % std::size(statuses)];
    p.current = next() % 1000;
    // The total is 1000 to 1999 and the current count at most 999, so no record claims more bytes
    // than its layer has.
    p.total = 1000 + next() % 1000;
    // Gives 0 to 299, where 0 becomes a record without an id and the rest up to 299 distinct
    // layers. With 20000 records each layer comes up many times, with its status jumping in no
    // sensible order.
    uint32_t layer = next() % 300;
    p.id = layer == 0 ? "" : "l" + std::to_string(layer);
    status.Update(p);
    // Summing anew walks all the layers, so it is done only for i = 0, 997, 1994 and so on up to
    // 19940. ASSERT stops at the first mismatch, since the later ones would only repeat it.
    if (i % 997 == 0) {
      ASSERT_EQ(status.totals(), TransferStatus::Sum(status.layers())) << i;
    }
  }
  // The last record, i = 19999, is no multiple of 997, so the records after 19940 are checked
  // here.
  EXPECT_EQ(status.totals(), TransferStatus::Sum(status.layers()));
  // Keeps the comparison from passing on two empty totals: well over half of the 299 names must
  // have been counted as layers.
  EXPECT_GT(status.totals().layers, 200u);
}

TEST(ProgressViewTest, ProgressRecords) {
  struct Case {
    // Fed to the decoder one by one. A chunk may end anywhere, even inside a key or a number: "4"
    // and "2" are the one number 42 and give one warning.
    std::vector<std::string> chunks;
    Lines log;
  } cases[] = {
      {{"{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1024,\"total\":2048},"
        "\"progress\":\"[=>  ]\",\"id\":\"abc\"}\r\n"},
       {"PRGS {Downloading  {1024 2048} }"}},
      {{"{\"status\":\"Pulling fs layer\"}\r\n{\"status\":\"x\",\"error\":\"broken\"}\r\n"},
       {"PRGS {Pulling fs layer  {0 0} }", "PRGS {x  {0 0} broken}"}},
      {{"{\"status\":\"a\",", "\"progressDetail\":{\"cur", "rent\":1}}", "\r\n{\"status\":\"b\"}"},
       {"PRGS {a  {1 0} }", "PRGS {b  {0 0} }"}},
      {{"{\"progressDetail\":{\"current\":\"x\"}}\r\n{\"status\":\"next\"}\r\n"},
       {"WARN Decode log message error: cannot read string as the number of member current",
        "PRGS {next  {0 0} }"}},
      {{"{\"status\":\"ok\"}\r\nnot json at all\r\n{\"status\":\"never\"}\r\n", "more junk"},
       {"PRGS {ok  {0 0} }",
        "WARN Decode log message error: unexpected character 'n' between progress records"}},
      {{"{\"status\":\"ok\"}]{\"status\":\"never\"}"},
       {"PRGS {ok  {0 0} }",
        "WARN Decode log message error: unexpected character ']' between progress records"}},
      {{"{\"status\":\"cut"},
       {"WARN Decode log message error: the progress stream ended inside a record"}},
      {{"{\"status\":\"s\\\"}{\"}\n"}, {"PRGS {s\"}{  {0 0} }"}},
      {{"[1,2]\n{\"status\":\"after\"}"},
       {"WARN Decode log message error: cannot read array as a progress record",
        "PRGS {after  {0 0} }"}},
      // Values that are JSON but not records: each warned about, printing goes on.
      {{"{\"status\":\"a\"}\n42\n{\"status\":\"b\"}", "-1.5e3", "\n\"text\"true null{}7"},
       {"PRGS {a  {0 0} }",
        "WARN Decode log message error: cannot read number as a progress record",
        "PRGS {b  {0 0} }",
        "WARN Decode log message error: cannot read number as a progress record",
        "WARN Decode log message error: cannot read string as a progress record",
        "WARN Decode log message error: cannot read bool as a progress record",
        "WARN Decode log message error: cannot read null as a progress record", "PRGS {  {0 0} }",
        "WARN Decode log message error: cannot read number as a progress record"}},
      {{"4", "2"}, {"WARN Decode log message error: cannot read number as a progress record"}},
      {{"\"cut"}, {"WARN Decode log message error: the progress stream ended inside a record"}},
      {{"nope"},
       {"WARN Decode log message error: unexpected character 'n' between progress records"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The braces matter: with parentheses this line would declare a function. The kind is left at
    // kPull, since a push's view logs nothing.
    ProgressView view{StepLog()};
    ProgressDecoder decoder(&view);
    for (const auto& chunk : c.chunks) decoder.Feed(chunk);
    // Needed for what only the end of the stream can settle: a last number such as 7 is complete
    // only when no digit can follow, and a record or string still open is reported as cut off.
    decoder.Finish();
    EXPECT_EQ(log.lines(), c.log) << c.chunks[0];
  }
}

}  // namespace
}  // namespace qbk
