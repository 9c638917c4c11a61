// The libcurl client against a scripted HTTP server on a Unix socket: answers
// that are not JSON, truncated frames, a connection dropped mid-stream, error
// records, refused versions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/curl_engine.h"
#include "engine/curl_transport.h"
#include "engine/endpoint.h"
#include "testing/collect_sink.h"
#include "testing/fake_env.h"
#include "testing/mux_frame.h"
#include "testing/temp_dir.h"
#include "testing/unix_socket.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

// Serves one connection at a time; each request is answered by `respond`
// with raw bytes, and the connection is then closed. The answer kHold keeps
// the connection open without a word until the server ends.
const char kHold[] = "<hold>";

// Client and serving thread run side by side: `respond` is called on the serving thread, so
// whatever it captures must outlive the server, and the test sees the requests only through
// requests(), which takes the lock.
class ScriptedServer {
 public:
  using Respond = std::function<std::string(const std::string& request)>;

  // The thread starts last, once respond_ and fd_ are set, because Serve() uses both without a
  // lock.
  explicit ScriptedServer(Respond respond) : respond_(std::move(respond)) {
    path_ = dir_.path() + "/engine.sock";
    fd_ = BindUnix(path_, 8);
    EXPECT_GE(fd_, 0) << path_;
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters. The shutdown makes accept4() fail, which ends Serve(); after the join
  // nobody else touches held_, so it needs no lock; and fd_ is closed only then, so that the
  // thread cannot call accept4() on a descriptor number that was already given to something else.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    for (int conn : held_) close(conn);
    close(fd_);
  }

  // A client whose waits `env` times (the server's own fake when null).
  std::unique_ptr<EngineClient> Client(const Env* env = nullptr) {
    EngineEndpoint ep;
    EXPECT_TRUE(ParseEngineUrl("unix://" + path_, env != nullptr ? *env : env_, &ep).ok());
    // An attach the server never answers is given up soon.
    ep.attach_answer_timeout_ms = 300;
    std::unique_ptr<EngineClient> client;
    EXPECT_TRUE(NewCurlEngineClient(ep, &client).ok());
    return client;
  }

  // Returns a copy made under the lock, since the serving thread may append while the caller looks
  // at the list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      // SOCK_CLOEXEC keeps the connection out of programs the process starts; an inherited copy
      // would hold it open after close(). A failing accept4() of whatever cause ends the thread.
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request = ReadRequest(conn);
      {
        // The request is recorded before it is answered, so a test that has seen the answer also
        // finds the request in requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      std::string answer = respond_(request);
      // The held connection is only remembered and the loop goes back to accept4(), so later
      // requests are still served: a client that gives up on a silent attach can go on to start
      // the container and read its log.
      if (answer == kHold) {
        held_.push_back(conn);
        continue;
      }
      size_t off = 0;
      while (off < answer.size()) {
        // send() may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
        // that has already hung up into an error return instead of a SIGPIPE that would kill the
        // test.
        ssize_t n = send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Closing is part of the script: it ends a body that has neither a length nor chunks, it
      // cuts off a chunked one that lacks its last chunk, and after an empty answer the client
      // sees a connection closed without a word.
      close(conn);
    }
  }

  // The request head, and the body when it is short and whole, or chunked.
  static std::string ReadRequest(int conn) {
    std::string data;
    char buf[4096];
    // The head may come in several pieces, and the last piece may already hold the beginning of
    // the body, so the code below counts from head_end and not from the last read.
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
    size_t head_end = data.find("\r\n\r\n") + 4;
    // A chunked body (an upload) is read to its last chunk, so that the
    // client is never cut off while it still sends.
    size_t te = data.find("Transfer-Encoding: chunked");
    // The position is compared with head_end so that the same words inside a body are not taken
    // for a header.
    if (te != std::string::npos && te < head_end) {
      while (data.find("0\r\n\r\n", head_end) == std::string::npos) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      return data;
    }
    size_t cl = data.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) {
      // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
      // digits. The loop then reads only what is missing from head_end + len, which may be
      // nothing.
      size_t len = std::stoul(data.substr(cl + 16));
      while (data.size() < head_end + len) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    return data;
  }

  Respond respond_;
  FakeEnv env_;  // the clock of the client's waits
  ScopedTempDir dir_{"scripted"};
  std::string path_;
  int fd_ = -1;
  // Declared before the mutex and the lists that Serve() uses, but started only in the
  // constructor's body, when all members exist. Starting it in the initializer list would let it
  // run before they do.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // connections kept open, touched by the serving thread only
};

// Builds a whole answer with a matching length, so "7" goes out with Content-Length: 1. Each line
// in `extra_headers` must bring its own "\r\n", because the blank line that ends the head follows
// directly. "Connection: close" agrees with Serve(), which closes after one answer, so the client
// does not try to reuse the connection.
std::string Answer(const std::string& status, const std::string& body,
                   const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nApi-Version: 1.41\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The last chunk, "0\r\n\r\n", is left to the caller. A case that omits it plays a connection lost
// in the middle of the body.
std::string Chunked(const std::string& status, const std::string& chunks) {
  return "HTTP/1.1 " + status +
         "\r\nApi-Version: 1.41\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         chunks;
}

// rfind with position 0 only tests the beginning of the string. The ping carries no version
// prefix, as it is the request that finds the version out.
bool IsPing(const std::string& r) { return r.rfind("GET /_ping ", 0) == 0; }

using Collect = CollectSink;

// An announced version from 1.41 is used as it stands up to 1.44, the highest the client speaks,
// so 1.50 becomes 1.44. An older one is refused by name, and an engine that announces none is
// addressed as 1.41.
TEST(CurlEngineFaultTest, VersionNegotiation) {
  struct Case {
    const char* announced;
    const char* prefix;  // nullptr: refused
  } cases[] = {{"1.41", "/v1.41/"},
               {"1.43", "/v1.43/"},
               {"1.50", "/v1.44/"},
               {"1.30", nullptr},
               {"", "/v1.41/"}};
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string& r) {
      if (IsPing(r)) {
        // An empty announcement leaves the header line out altogether, which is a different case
        // from a header with an empty value.
        std::string header = *c.announced ? std::string("Api-Version: ") + c.announced : "";
        return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n" +
               (header.empty() ? "" : header + "\r\n") + "\r\nOK";
      }
      return Answer("204 No Content", "");
    });
    auto client = server.Client();
    Status s = client->Ping();
    if (c.prefix == nullptr) {
      EXPECT_NE(s.message().find("speaks API version 1.30; quillbeck needs 1.41 or newer"),
                std::string::npos)
          << s.message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(client->StartContainer("abc").ok());
    // The start is the last request although StartContainer attaches first: the attach also gets
    // the 204 here, which is not the 200 that OpenAttach() wants, so the client goes on without a
    // stream.
    EXPECT_EQ(server.requests().back().rfind(
                  std::string("POST ") + c.prefix + "containers/abc/start HTTP/1.1", 0),
              0u)
        << server.requests().back();
  }
}

// Each row gives one answer, sent to every request but the ping, the call that meets it, and a
// piece of the error that must come out. Where the engine explains itself, its own words have to
// reach the caller.
TEST(CurlEngineFaultTest, AnswersThatAreNotWhatTheApiSays) {
  struct Case {
    std::string answer;
    std::function<Status(EngineClient&)> call;
    const char* want;  // part of the error
  } cases[] = {
      {Answer("201 Created", "not json"),
       [](EngineClient& c) {
         std::string id;
         return c.CreateContainer("n", Config(), HostConfig(), &id);
       },
       "unexpected answer of the engine: not json"},
      {Answer("404 Not Found", R"({"message":"No such image: nosuch:latest"})"),
       [](EngineClient& c) {
         std::string id;
         Status s = c.CreateContainer("n", Config(), HostConfig(), &id);
         // Checks the kind of the error together with its text: an error of another kind is
         // replaced by one whose message cannot match `want`.
         return s.IsNoSuchImage() ? s : Status::Error("not the no-such-image kind");
       },
       "No such image: nosuch:latest"},
      {Answer("409 Conflict", R"({"message":"Conflict. The container name is in use"})"),
       [](EngineClient& c) {
         std::string id;
         return c.CreateContainer("n", Config(), HostConfig(), &id);
       },
       "Conflict. The container name is in use"},
      {Answer("200 OK", "<html>"),
       [](EngineClient& c) {
         int64_t code;
         return c.WaitContainer("x", &code);
       },
       "unexpected answer of the engine to a wait request: <html>"},
      {Answer("200 OK", R"({"Error":{"Message":"container vanished"},"StatusCode":0})"),
       [](EngineClient& c) {
         // The answer has HTTP status 200 and exit code 0, yet carries an error object; the wait
         // must fail and not report a container that ended well.
         int64_t code;
         return c.WaitContainer("x", &code);
       },
       "container vanished"},
      {Answer("500 Internal Server Error", "plain text failure\n"),
       [](EngineClient& c) { return c.StartContainer("x"); }, "plain text failure"},
      {Answer("500 Internal Server Error", ""), [](EngineClient& c) { return c.RemoveImage("x"); },
       "the engine answered with HTTP status 500"},
      {Chunked("200 OK",
               Chunk(MuxFrame(1, "out\n")) + Chunk(MuxFrame(1, "abc").substr(0, 6)) + "0\r\n\r\n"),
       [](EngineClient& c) {
         // The HTTP body ends properly with its last chunk, but the second frame is cut to 6
         // bytes, inside its 8-byte header. The fault can therefore be seen only by the code that
         // takes the frames apart.
         Collect out, err;
         return c.ContainerLogs("x", false, &out, &err);
       },
       "the container's output stream ended inside a frame"},
      {Chunked("200 OK", Chunk(MuxFrame(9, "x")) + "0\r\n\r\n"),
       [](EngineClient& c) {
         Collect out, err;
         return c.ContainerLogs("x", false, &out, &err);
       },
       "malformed frame in the container's output stream (type 9)"},
      {Chunked("200 OK", Chunk(MuxFrame(1, "out\n")) + "40\r\n" + MuxFrame(1, "partial line")),
       [](EngineClient& c) {
         // The second chunk announces hex 40, that is 64 bytes, but only a frame of 8 + 12 = 20
         // bytes follows before the server closes. This is a failure of the transfer, and it is
         // reported as such rather than as a cut frame.
         Collect out, err;
         return c.ContainerLogs("x", false, &out, &err);
       },
       "failed during GET /containers/x/logs: transfer closed"},
      {Chunked("200 OK",
               Chunk("{\"status\":\"Pulling\"}\r\n") +
                   Chunk("{\"errorDetail\":{\"message\":\"layer verification failed\"}}\r\n") +
                   "0\r\n\r\n"),
       [](EngineClient& c) {
         // Status 200 was sent before the pull went wrong, so the failure stands only in a later
         // record of the stream.
         CollectProgress progress;
         return c.PullImage("img", RegistryAuth(), &progress);
       },
       "layer verification failed"},
      {Answer("500 Internal Server Error",
              R"({"message":"unauthorized: authentication required"})"),
       [](EngineClient& c) {
         return c.PushImage("r", "t", RegistryAuth{"u", "secret", "", "r", ""}, nullptr);
       },
       "unauthorized: authentication required"},
      {Chunked("200 OK", Chunk("{\"status\":\"Preparing\"}\r\n") + "20\r\n{\"status\":"),
       [](EngineClient& c) { return c.PushImage("r", "t", RegistryAuth(), nullptr); },
       "failed during POST /images/r/push: transfer closed"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const std::string& r) { return IsPing(r) ? Answer("200 OK", "OK") : c.answer; });
    auto client = server.Client();
    Status s = c.call(*client);
    EXPECT_NE(s.message().find(c.want), std::string::npos) << c.want << "\n got: " << s.message();
    // The push row passes "secret" among its credentials; no error text may repeat it.
    EXPECT_EQ(s.message().find("secret"), std::string::npos);
  }
}

// A pull, a push or an import whose progress stream shows a failure fails,
// however the failure is written: an error record too long to keep, one cut
// off by the end of the stream, one after garbage on its line, one whose text
// is not UTF-8, one without a message.
TEST(CurlEngineFaultTest, ProgressStreamsThatFailTheOperation) {
  // The record below holds this page twice, some 1.4 MB in all. Only the beginning of the message
  // has to survive, and the size check at the end of the loop makes sure that the page is not
  // carried into the error.
  const std::string html = "<html>" + std::string(700 * 1024, 'h') + "</html>";
  struct Case {
    std::string stream;
    std::string want;
  } streams[] = {
      {"{\"status\":\"Preparing\"}\r\n{\"errorDetail\":{\"message\":\"413: " + html +
           "\"},\"error\":\"413: " + html + "\"}\r\n",
       "413: <html>hhhh"},
      {"{\"status\":\"Preparing\"}\r\n{\"errorDetail\":{\"message\":\"cut",
       "the engine's progress stream could not be read: the progress stream ended inside a "
       "record"},
      {"garbage{\"error\":\"refused\"}\r\n",
       "the engine's progress stream could not be read: unexpected character 'g'"},
      {"{\"errorDetail\":{\"message\":\"bad \xff text\"}}\r\n", "bad \xef\xbf\xbd text"},
      {"{\"errorDetail\":{\"message\":\"\"}}\r\n",
       "the engine reported an error without a message"},
  };
  struct Operation {
    const char* name;
    std::function<Status(EngineClient&)> call;
  } operations[] = {
      {"pull",
       [](EngineClient& c) {
         CollectProgress progress;
         return c.PullImage("img", RegistryAuth(), &progress);
       }},
      {"push", [](EngineClient& c) { return c.PushImage("r", "t", RegistryAuth(), nullptr); }},
      {"import",
       [](EngineClient& c) {
         // Reports the end of the archive on the first read, so the import sends an upload without
         // any data and the outcome depends on the answer alone.
         struct Empty : StreamSource {
           ssize_t Read(char*, size_t) override { return 0; }
         } tar;
         return c.ImportImage(&tar, "image-x", "latest");
       }},
  };
  for (const Case& c : streams) {
    for (const Operation& op : operations) {
      ScriptedServer server([&](const std::string& r) {
        return IsPing(r) ? Answer("200 OK", "OK")
                         : Chunked("200 OK", Chunk(c.stream) + "0\r\n\r\n");
      });
      auto client = server.Client();
      Status s = op.call(*client);
      EXPECT_FALSE(s.ok()) << op.name << " " << c.want;
      EXPECT_NE(s.message().find(c.want), std::string::npos)
          << op.name << " " << c.want << "\n got: " << s.message().substr(0, 200);
      // Applies to every row, but the first is the one that can break it, with its message of more
      // than 700 KB.
      EXPECT_LT(s.message().size(), 8192u) << op.name;
    }
  }
}

// Against Podman (its ping names a Libpod API version) the wait goes to
// Podman's own endpoint, whose answer is the bare exit code.
TEST(CurlEngineFaultTest, WaitingOnPodman) {
  // The answer must be one whole number that fits int64_t. A line end after it is accepted and -1
  // is a valid code, while an empty body, the "x" after the 7 and a number of 20 digits (the
  // largest int64_t has 19) are errors.
  struct Case {
    std::string answer;
    int64_t code;      // when it succeeds
    const char* want;  // part of the error; "" for success
  } cases[] = {
      {Answer("200 OK", "7"), 7, ""},
      {Answer("200 OK", "137\n"), 137, ""},
      {Answer("200 OK", "-1"), -1, ""},
      {Answer("200 OK", ""), 0, "unexpected answer of the engine to a wait request"},
      {Answer("200 OK", "7x"), 0, "unexpected answer of the engine to a wait request: 7x"},
      {Answer("200 OK", "99999999999999999999"), 0, "unexpected answer"},
      {Answer(
           "404 Not Found",
           R"({"cause":"no such container","message":"no container with name or ID \"x\" found: no such container","response":404})"),
       0, "no container with name or ID \"x\" found"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string& r) {
      if (IsPing(r)) return Answer("200 OK", "OK", "Libpod-Api-Version: 4.3.1\r\n");
      // The trailing space pins the end of the URL, so a further parameter would not match. Any
      // other request gets a 400 whose text fits no row, which makes a wait sent to the wrong
      // endpoint fail the test.
      if (r.rfind("POST /v1.41/libpod/containers/x/wait?condition=exited&interval=10ms ", 0) != 0) {
        return Answer("400 Bad Request", "unexpected request");
      }
      return c.answer;
    });
    auto client = server.Client();
    // No row expects -99, so a successful wait that leaves the code unset is noticed.
    int64_t code = -99;
    Status s = client->WaitContainer("x", &code);
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok()) << c.answer << ": " << s.message();
      EXPECT_EQ(code, c.code) << c.answer;
    } else {
      EXPECT_NE(s.message().find(c.want), std::string::npos) << c.want << "\n got: " << s.message();
    }
  }
}

// One client runs through several operations, and the requests are then checked by their position
// in the server's list.
TEST(CurlEngineFaultTest, RequestsCarryTheirTypeAndCredentials) {
  ScriptedServer server([](const std::string& r) {
    if (IsPing(r)) return Answer("200 OK", "OK");
    if (r.find("/push") != std::string::npos || r.find("/images/create") != std::string::npos) {
      return Chunked("200 OK", Chunk("{\"status\":\"done\"}\r\n") + "0\r\n\r\n");
    }
    if (r.find("/containers/create") != std::string::npos) {
      return Answer("201 Created", R"({"Id":"abc","Warnings":[]})");
    }
    return Answer("204 No Content", "");
  });
  auto client = server.Client();
  ASSERT_TRUE(client->PushImage("127.0.0.1:5000/team/app", "v1", RegistryAuth(), nullptr).ok());
  CollectProgress progress;
  ASSERT_TRUE(client->PullImage("img:1", RegistryAuth{"u", "p", "", "s", ""}, &progress).ok());
  EXPECT_EQ(progress.calls, std::vector<std::string>{"record |done|0|0|"});
  std::string id;
  Config config;
  config.Image = "img";
  ASSERT_TRUE(client->CreateContainer("step-1", config, HostConfig(), &id).ok());
  EXPECT_EQ(id, "abc");
  ASSERT_TRUE(client->StartContainer(id).ok());

  auto requests = server.requests();
  // One ping, push, pull, create, and then two for the start, attach before start. The ping
  // appears once: the client sends it by itself before the first operation and not again for the
  // later ones.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[4].rfind("POST /v1.41/containers/abc/attach?stream=1&stdout=1&stderr=1 ", 0),
            0u);
  EXPECT_EQ(requests[5].rfind("POST /v1.41/containers/abc/start ", 0), 0u);
  // In a path the "/" and ":" of the image name stay as they are; in the query of the pull below
  // the colon of "img:1" becomes %3A.
  EXPECT_EQ(requests[1].rfind("POST /v1.41/images/127.0.0.1:5000/team/app/push?tag=v1 ", 0), 0u);
  EXPECT_NE(requests[1].find("X-Registry-Auth: e30=\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].rfind("POST /v1.41/images/create?fromImage=img%3A1 ", 0), 0u);
  EXPECT_NE(requests[2].find("X-Registry-Auth: eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InAiLCJlbWFpbCI6"
                             "IiIsInNlcnZlcmFkZHJlc3MiOiJzIn0=\r\n"),
            std::string::npos);
  EXPECT_NE(requests[3].find("\r\n\r\n{\"Cmd\":null,\"Image\":\"img\",\"Entrypoint\":null,"
                             "\"HostConfig\":{}}"),
            std::string::npos)
      << requests[3];
  // Starts at 1 because request 0 is the ping, which is not held to this rule.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].find("Content-Type: application/json\r\n"), std::string::npos)
        << requests[i];
  }
}

// The output of a started container comes through the attach stream opened
// before the start; when attaching fails, through the log.
TEST(CurlEngineFaultTest, OutputOfAStartedContainer) {
  // Neither a length nor chunks: the stream lasts until the server closes the connection, so a
  // close between two frames is its normal end.
  const std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n";
  // In the second row the cut at 11 bytes leaves the 8-byte frame header and "cut": those three
  // bytes must still be delivered before the error is reported. In the last three rows the attach
  // gives no usable stream, and the text of the log shows which way the output came.
  struct Case {
    std::string attach;  // the answer to the attach request
    const char* out;
    const char* err;
    const char* error;  // part of the error; "" for none
  } cases[] = {
      {raw + MuxFrame(1, "out\n") + MuxFrame(2, "err\n") + MuxFrame(1, "more\n"), "out\nmore\n",
       "err\n", ""},
      {raw + MuxFrame(1, "out\n") + MuxFrame(1, "cut short").substr(0, 11), "out\ncut", "",
       "the container's output stream ended inside a frame"},
      {raw + MuxFrame(5, "x"), "", "", "malformed frame"},
      {Answer("404 Not Found", R"({"message":"No such container"})"), "from log\n", "", ""},
      {"", "from log\n", "", ""},     // the connection closes without an answer
      {kHold, "from log\n", "", ""},  // no answer at all: not waited for without end
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string& r) {
      if (IsPing(r)) return Answer("200 OK", "OK");
      if (r.find("/attach?") != std::string::npos) return c.attach;
      if (r.find("/logs?") != std::string::npos) {
        return Chunked("200 OK", Chunk(MuxFrame(1, "from log\n")) + "0\r\n\r\n");
      }
      return Answer("204 No Content", "");
    });
    auto client = server.Client();
    // Must succeed in every row, since a failed attach does not fail the start. Trouble in an
    // attached stream shows only in ContainerLogs(), which reads it.
    ASSERT_TRUE(client->StartContainer("abc").ok());
    Collect out, err;
    Status s = client->ContainerLogs("abc", false, &out, &err);
    EXPECT_EQ(out.data, c.out);
    EXPECT_EQ(err.data, c.err);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    }
  }
}

// Once an import's archive was sent whole, an interruption lets the import
// go on for a bound the client's steady clock measures: a clock that leaps
// past the bound each time it is read ends the wait within seconds.
TEST(CurlEngineFaultTest, AnInterruptedImportIsWaitedForByTheEnvsClock) {
  class LeapingEnv : public FakeEnv {
   public:
    // Each reading is one full bound later than the last. OnProgress() notes the first as the
    // start of the wait; the second is exactly one bound later, which is not yet more than the
    // bound; the third is two bounds later and ends the transfer.
    int64_t SteadyNanos() const override { return now_ += kFinishBoundMs * 1000000; }

   private:
    // Mutable because the const SteadyNanos() moves it forward, atomic because the client may read
    // the clock from the import thread while another thread does too.
    mutable std::atomic<int64_t> now_{0};
  } env;
  auto server = std::make_unique<ScriptedServer>([](const std::string& r) {
    if (IsPing(r)) return Answer("200 OK", "OK");
    // Runs on the serving thread after ReadRequest() has seen the last chunk. By then the client's
    // read callback has reported the end of the archive, so the interruption falls into the time
    // in which the import may still finish.
    RequestInterrupt();  // the archive came whole; the answer never comes
    return std::string(kHold);
  });
  auto client = server->Client(&env);
  // The result comes through a future because a thread can only be joined without a limit, while
  // the future can be waited for with one.
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  std::thread import([&] {
    struct OneBlock : StreamSource {
      ssize_t Read(char* buffer, size_t size) override {
        if (sent_) return 0;
        sent_ = true;
        memset(buffer, 0, std::min<size_t>(size, 512));
        return static_cast<ssize_t>(std::min<size_t>(size, 512));
      }
      bool sent_ = false;
    } tar;
    done.set_value(client->ImportImage(&tar, "image-x", "latest"));
  });
  // This limit runs on the real clock and only keeps a broken wait from hanging the whole test
  // run.
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  server.reset();  // lets go of the held connection, should the import still wait
  import.join();
  // The interruption is seen by the whole process. It is cleared before the assertion below, which
  // leaves the test when it fails and would otherwise let the interruption spoil the tests that
  // follow.
  ClearInterrupt();
  ASSERT_TRUE(ended) << "the import waited on past the bound";
  EXPECT_TRUE(result.get().IsInterrupted());
}

// The whole message is compared, not a part: it must name the socket and the system's reason in
// place of the host and port that libcurl would mention.
TEST(CurlEngineFaultTest, ConnectionRefused) {
  EngineEndpoint ep;
  FakeEnv env;
  ASSERT_TRUE(ParseEngineUrl("unix:///nonexistent/engine.sock", env, &ep).ok());
  std::unique_ptr<EngineClient> client;
  ASSERT_TRUE(NewCurlEngineClient(ep, &client).ok());
  EXPECT_EQ(client->StartContainer("x").message(),
            "cannot connect to the engine at unix:///nonexistent/engine.sock: dial unix "
            "/nonexistent/engine.sock: connect: no such file or directory");
}

}  // namespace
}  // namespace qbk
