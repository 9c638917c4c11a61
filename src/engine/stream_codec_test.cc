#include "engine/stream_codec.h"

#include <gtest/gtest.h>

#include "testing/collect_sink.h"
#include "testing/mux_frame.h"

namespace qbk {
namespace {

struct StringSink : StreamSink {
  std::string data;
  size_t refuse_after = SIZE_MAX;
  bool Write(std::string_view bytes) override {
    if (data.size() + bytes.size() > refuse_after) return false;
    data.append(bytes);
    return true;
  }
};

TEST(DemultiplexerTest, SplitsFramesAcrossAnyChunking) {
  std::string stream = MuxFrame(1, "out\n") + MuxFrame(2, "err\n") + MuxFrame(1, "") +
                       MuxFrame(1, std::string(70000, 'x')) + MuxFrame(0, "stdin") +
                       MuxFrame(2, "e2");
  for (size_t chunk : {1, 3, 7, 8, 9, 4096, 100000}) {
    StringSink out, err;
    Demultiplexer d(&out, &err);
    for (size_t i = 0; i < stream.size(); i += chunk) {
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(i, chunk))) << chunk;
    }
    EXPECT_TRUE(d.AtFrameBoundary());
    EXPECT_EQ(out.data, "out\n" + std::string(70000, 'x')) << chunk;
    EXPECT_EQ(err.data, "err\ne2") << chunk;
  }
}

TEST(DemultiplexerTest, TruncatedAndMalformedStreams) {
  StringSink out, err;
  Demultiplexer half_header(&out, &err);
  EXPECT_TRUE(half_header.Feed(MuxFrame(1, "abc").substr(0, 5)));
  EXPECT_FALSE(half_header.AtFrameBoundary());
  Demultiplexer half_payload(&out, &err);
  EXPECT_TRUE(half_payload.Feed(MuxFrame(1, "abcdef").substr(0, 10)));
  EXPECT_FALSE(half_payload.AtFrameBoundary());
  Demultiplexer bad(&out, &err);
  EXPECT_FALSE(bad.Feed(MuxFrame(7, "x")));
  EXPECT_NE(bad.error().find("malformed frame"), std::string::npos);
  StringSink refusing;
  refusing.refuse_after = 2;
  Demultiplexer stopped(&refusing, &err);
  EXPECT_FALSE(stopped.Feed(MuxFrame(1, "abc")));
}

TEST(ProgressDecoderTest, FindsTheFirstErrorRecord) {
  struct Case {
    std::vector<std::string> chunks;
    const char* error;  // "" for none
    const char* status;
  } cases[] = {
      {{"{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n"}, "", "Done"},
      {{"{\"status\":\"a\"}\r\n{\"errorDetail\":{\"message\":\"bad digest\"},\"error\":\"x\"}\r\n"},
       "bad digest",
       "a"},
      {{"{\"error\":\"only old field\"}"}, "only old field", ""},
      {{"{\"err", "orDetail\":{\"message\":\"split\"}}", "\r\n"}, "split", ""},
      {{"not json\r\n", "{\"status\":\"sha256:abc\"}\r\n"}, "", "sha256:abc"},
      {{"{\"error\":\"first\"}\n{\"error\":\"second\"}\n"}, "first", ""},
      {{"{\"errorDetail\":{}}\r\n"}, "", ""},
  };
  for (const Case& c : cases) {
    ProgressDecoder s;
    for (const auto& chunk : c.chunks) s.Feed(chunk);
    s.Finish();
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(s.last_status(), c.status);
  }
}

// What the observer is told, value by value: records decoded, values that
// are not records, and the places where the stream breaks, after which
// decoding goes on at the next line feed.
TEST(ProgressDecoderTest, TellsTheObserverEachValue) {
  using Calls = std::vector<std::string>;
  struct Case {
    std::vector<std::string> chunks;
    Calls calls;
    const char* error;
  } cases[] = {
      {{"{\"status\":\"Downloading\",\"progressDetail\":{\"current\":5,\"total\":9},"
        "\"progress\":\"[=> ]\",\"id\":\"l1\"}\r\n"},
       {"record l1|Downloading|5|9|"},
       ""},
      {{"{\"id\":7,\"status\":\"a\",\"error\":\"e\"}"}, {"record |a|0|0|e"}, "e"},
      {{"[1]\n{\"status\":5}\n{\"progressDetail\":\"x\"}"},
       {"odd cannot read array as a progress record",
        "odd cannot read number as the text of member status",
        "odd cannot read string as member progressDetail"},
       ""},
      // The first wrong member names the record; its error still counts.
      {{"{\"progressDetail\":{\"total\":1.5},\"error\":\"bad\"}"},
       {"odd cannot read number as the number of member total"},
       "bad"},
      {{"junk\n{\"error\":\"after junk\"}\n"},
       {"broken unexpected character 'j' between progress records", "record ||0|0|after junk"},
       "after junk"},
      {{"{\"a\":tru}\n{\"status\":\"s\"}"},
       {"broken invalid JSON value in the progress stream", "record |s|0|0|"},
       ""},
      {{"{\"status\":\"cut"}, {"broken the progress stream ended inside a record"}, ""},
      {{"nope"}, {"broken unexpected character 'n' between progress records"}, ""},
  };
  for (const Case& c : cases) {
    CollectProgress observer;
    ProgressDecoder decoder(&observer);
    for (const auto& chunk : c.chunks) decoder.Feed(chunk);
    decoder.Finish();
    EXPECT_EQ(observer.calls, c.calls) << c.chunks[0];
    EXPECT_EQ(decoder.error(), c.error) << c.chunks[0];
  }
}

TEST(ProgressDecoderTest, SkipsOverlongRecords) {
  ProgressDecoder s;
  std::string huge(ProgressDecoder::kMaxRecord + 10, 'x');
  s.Feed("{\"error\":\"" + huge.substr(0, 100));
  s.Feed(huge);
  s.Feed("\"}\n{\"error\":\"after\"}\n");
  EXPECT_EQ(s.error(), "after");
}

TEST(Base64UrlTest, PaddedUrlAlphabet) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"", ""},        {"f", "Zg=="},  {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"{}", "e30="}, {"\xfb\xff\xbf", "-_-_"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.in), c.out);
    std::string back;
    EXPECT_TRUE(Base64Decode(c.out, &back)) << c.out;
    EXPECT_EQ(back, c.in) << c.out;
  }
  // The standard alphabet and unpadded text decode too; other text fails.
  std::string back;
  EXPECT_TRUE(Base64Decode("+/+/", &back));
  EXPECT_EQ(back, "\xfb\xff\xbf");
  EXPECT_TRUE(Base64Decode("Zm8", &back));
  EXPECT_EQ(back, "fo");
  EXPECT_FALSE(Base64Decode("Zm!8", &back));
  EXPECT_EQ(RegistryAuthHeaderValue(RegistryAuth()), "e30=");
  RegistryAuth auth{"u", "p", "", "127.0.0.1:5000", ""};
  EXPECT_EQ(RegistryAuthHeaderValue(auth),
            Base64UrlEncode(R"({"username":"u","password":"p","email":"","serveraddress":)"
                            R"("127.0.0.1:5000"})"));
  // A token from an earlier login goes in its own field, only when there is
  // one.
  auth = RegistryAuth{"", "", "", "127.0.0.1:5000", "tok"};
  EXPECT_EQ(RegistryAuthHeaderValue(auth),
            Base64UrlEncode(R"({"username":"","password":"","email":"","serveraddress":)"
                            R"("127.0.0.1:5000","identitytoken":"tok"})"));
}

}  // namespace
}  // namespace qbk
