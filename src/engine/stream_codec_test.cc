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

// Only the registry's code, where the engine writes it, says "not found";
// the registry's own words after it never do.
TEST(IsNotFoundRecordTest, ReadsTheCodeWhereTheEngineWritesIt) {
  const std::string image = "127.0.0.1:5000/team/cache:abc";
  const std::string source = "initializing source docker://" + image +
                             ": reading manifest abc in 127.0.0.1:5000/team/cache: ";
  struct Case {
    std::string error;
    bool not_found;
  } cases[] = {
      {source + "manifest unknown: manifest unknown", true},
      {source + "manifest unknown", true},
      {source + "name unknown: repository name not known to registry", true},
      {source + "unauthorized: authentication required", false},
      {source + "unauthorized: repository does not exist", false},
      {source + "unauthorized: manifest unknown", false},
      {source + "denied: x: reading manifest abc in r: manifest unknown", false},
      {source + "manifest unknownish", false},
      {"initializing source docker://" + image + ": pinging container registry: manifest unknown",
       false},
      {"manifest for " + image + " not found: manifest unknown: manifest unknown", false},
      {"unauthorized: repository does not exist", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNotFoundRecord(image, c.error), c.not_found) << c.error;
  EXPECT_FALSE(IsNotFoundRecord("127.0.0.1:5000/team/cache", source + "manifest unknown"));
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
      // What could not be read may have been an error: the operation fails.
      {{"not json\r\n", "{\"status\":\"sha256:abc\"}\r\n"},
       "the engine's progress stream could not be read: unexpected character 'n' between "
       "progress records",
       "sha256:abc"},
      {{"{\"error\":\"first\"}\n{\"error\":\"second\"}\n"}, "first", ""},
      // An error record is one whatever its message.
      {{"{\"errorDetail\":{}}\r\n"}, "the engine reported an error without a message", ""},
      {{"{\"errorDetail\":{\"message\":\"\"}}"},
       "the engine reported an error without a message",
       ""},
      {{"{\"error\":\"\"}"}, "the engine reported an error without a message", ""},
      {{"{\"errorDetail\":{\"message\":\"\"},\"error\":\"old\"}"}, "old", ""},
      // Cut at the end of the stream, or garbage before it on its line.
      {{"{\"status\":\"a\"}\n{\"errorDetail\":{\"message\":\"cut"},
       "the engine's progress stream could not be read: the progress stream ended inside a "
       "record",
       "a"},
      {{"garbage{\"error\":\"hidden\"}\n"},
       "the engine's progress stream could not be read: unexpected character 'g' between "
       "progress records",
       ""},
      // An error before the break is the one reported; one after it too.
      {{"{\"error\":\"e1\"}\nxx\n"}, "e1", ""},
      {{"xx\n{\"error\":\"e2\"}\n"}, "e2", ""},
      // Text that is not UTF-8 in the message is read all the same.
      {{"{\"error\":\"bad \xff\xfe byte\"}"}, "bad \xef\xbf\xbd\xef\xbf\xbd byte", ""},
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
#define BROKEN "the engine's progress stream could not be read: "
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
      // A push's last record: the digest the registry answered; other
      // operations' aux is no digest.
      {{"{\"progressDetail\":{},\"aux\":{\"Tag\":\"v1\",\"Digest\":\"sha256:ab\",\"Size\":5}}\n"
        "{\"aux\":{\"ID\":\"sha256:cd\"}}\n{\"aux\":\"x\"}\n{\"aux\":{\"Digest\":7}}"},
       {"record ||0|0||sha256:ab", "record ||0|0|", "record ||0|0|", "record ||0|0|"},
       ""},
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
       BROKEN "invalid JSON value in the progress stream"},
      {{"{\"status\":\"cut"},
       {"broken the progress stream ended inside a record"},
       BROKEN "the progress stream ended inside a record"},
      {{"nope"},
       {"broken unexpected character 'n' between progress records"},
       BROKEN "unexpected character 'n' between progress records"},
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

// A record longer than the limit is not kept, yet an error in it is found
// and fails the operation, its message cut; any other overlong record fails
// it too. Decoding goes on after it.
TEST(ProgressDecoderTest, OverlongRecordsFailTheOperation) {
  const std::string huge(ProgressDecoder::kMaxRecord + 10, 'x');
  const std::string html = "<html>" + std::string(ProgressDecoder::kMaxRecord, 'h');
  const std::string cut = "<html>" + std::string(ProgressDecoder::kMaxErrorText - 6, 'h');
  struct Case {
    std::vector<std::string> chunks;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      // As the engine writes a registry's long refusal: both members.
      {{"{\"errorDetail\":{\"message\":\"413: ", html, "\"},\"error\":\"413: ", html,
        "\"}\r\n{\"status\":\"s\"}\r\n"},
       "413: " + cut.substr(0, cut.size() - 5) + " [cut]",
       {"broken a progress record longer than 1 MiB", "record |s|0|0|"}},
      {{"{\"error\":\"" + huge.substr(0, 100), huge, "\"}\n{\"error\":\"after\"}\n"},
       std::string(ProgressDecoder::kMaxErrorText, 'x') + " [cut]",
       {"broken a progress record longer than 1 MiB", "record ||0|0|after"}},
      // Escapes are never cut in half, and decode.
      {{"{\"error\":\"a\\n\\u00e9" + huge + "\"}"},
       "a\n\xc3\xa9" + std::string(ProgressDecoder::kMaxErrorText - 9, 'x') + " [cut]",
       {"broken a progress record longer than 1 MiB"}},
      {{"{\"status\":\"" + huge + "\"}\n{\"status\":\"next\"}\n"},
       "the engine's progress stream could not be read: a progress record longer than 1 MiB",
       {"broken a progress record longer than 1 MiB", "record |next|0|0|"}},
      {{"{\"errorDetail\":{\"code\":413,\"pad\":\"" + huge + "\"}}"},
       "the engine reported an error without a message",
       {"broken a progress record longer than 1 MiB"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1} << 30, size_t{4093}}) {
      CollectProgress observer;
      ProgressDecoder decoder(&observer);
      for (const auto& text : c.chunks) {
        for (size_t i = 0; i < text.size(); i += chunk) {
          decoder.Feed(std::string_view(text).substr(i, chunk));
        }
      }
      decoder.Finish();
      EXPECT_TRUE(decoder.failed());
      EXPECT_EQ(decoder.error(), c.error) << c.chunks[0].substr(0, 40);
      EXPECT_EQ(observer.calls, c.calls) << c.chunks[0].substr(0, 40);
    }
  }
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
