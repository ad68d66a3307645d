// Hostile input on the program's live port while an identification runs: malformed and
// oversized websocket messages, websocket upgrades from a foreign Origin, HTTP requests that try
// to leave the UI folder, and bytes that are no HTTP at all. Each gets its clear refusal, the
// program keeps serving, and the test in progress goes on undisturbed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cases.h"
#include "harness.h"
#include "text_of.h"

namespace vb {
namespace e2e {
namespace {

// The status code of the close frame the server sent, 0 when there is none.
int closeCode(const std::string& bytes) {
  // The frame scan starts after the HTTP head when the bytes hold one, otherwise at the first
  // byte. For each frame it reads the opcode from the low four bits of the first byte and the
  // length from the low seven bits of the second. For example, bytes "\x88\x02\x03\xf1" give
  // opcode 8 and length 2, so the code is 0x03f1, which is 1009.
  const std::size_t head = bytes.find("\r\n\r\n");
  std::size_t at = head == std::string::npos ? 0 : head + 4;
  // A frame header needs at least two bytes, so a shorter tail ends the scan with 0.
  while (at + 2 <= bytes.size()) {
    const uint8_t op = static_cast<uint8_t>(bytes[at]) & 0x0f;
    uint64_t len = static_cast<uint8_t>(bytes[at + 1]) & 0x7f;
    std::size_t p = at + 2;
    // A length of 126 means the real length follows in the next two bytes, big-endian.
    if (len == 126) {
      if (p + 2 > bytes.size()) return 0;
      len = (static_cast<uint8_t>(bytes[p]) << 8) | static_cast<uint8_t>(bytes[p + 1]);
      p += 2;
    } else if (len == 127) {
      return 0;  // the server sends nothing that long here
    }
    // Only a close frame carrying at least two payload bytes has a status code, which is its first
    // two bytes.
    if (op == 0x8 && len >= 2 && p + 2 <= bytes.size())
      return (static_cast<uint8_t>(bytes[p]) << 8) | static_cast<uint8_t>(bytes[p + 1]);
    // This skips the payload to the next frame. If that frame lies beyond the bytes read, the loop
    // ends and 0 comes back.
    at = p + len;
  }
  return 0;
}

// Each run gets two fresh ports of its own and an operator on the web port, for each Depth.
class BadInputTest : public ::testing::TestWithParam<Depth> {
 protected:
  // The program still answers "update" on a new connection.
  void expectServing() {
    Observer fresh(web_port_);
    EXPECT_TRUE(fresh.connected());
    EXPECT_GE(fresh.testState(), 0);
  }

  int web_port_ = freePort();
  int controller_port_ = freePort();
  // Declared after web_port_: members start in declaration order, so the operator gets the chosen
  // port.
  Operator op_{web_port_, GetParam()};
};

TEST_P(BadInputTest, RefusedClearlyWhileTheTestGoesOn) {
  auto robot_sim = startSim(controller_port_);
  Connected started;
  // Hostile input only matters while an identification runs, so the case waits for test state 1
  // before sending any.
  ASSERT_NO_FATAL_FAILURE(startConnected(web_port_, controller_port_, &started));
  auto& program = started.program;
  Observer& observer = *started.observer;
  auto run = op_.startRun(0);
  ASSERT_TRUE(observer.waitForState(1, Seconds(60)));

  {
    SCOPED_TRACE("malformed and refused requests on one connection");
    tools::WsClient ws;
    std::string error;
    ASSERT_TRUE(ws.connect("127.0.0.1", web_port_, 10, &error)) << error;
    // The brackets nest 30000 deep, and the last character is cut off below, so the object is also
    // never closed.
    std::string deep = "{\"task\":\"update\",\"x\":";
    deep += std::string(30000, '[') + std::string(30000, ']') + "}";
    // Each of these must get no reply at all. The two adjacent literals join into one message with
    // "x" after the closing brace.
    const std::vector<std::string> no_reply = {
        "",
        "{",
        "[1,2]",
        "5",
        "{}",
        R"({"id":3})",
        R"({"task":5})",
        R"({"task":"update"})"
        "x",
        R"({"task":"update",})",
        R"({"task":"upd\ud800ate"})",
        deep.substr(0, deep.size() - 1),
    };
    for (const std::string& text : no_reply) {
      std::string reply;
      ASSERT_TRUE(ws.send(text));
      // Any reply within 0.3 s is a failure, and its first 40 characters are shown.
      EXPECT_FALSE(ws.next(&reply, 0.3))
          << "reply to malformed " << text.substr(0, 40) << ": " << reply;
    }
    std::string reply;
    // Task names are matched by case, so "Update" counts as unknown.
    EXPECT_TRUE(ws.request(R"({"task":"Update","id":1})", &reply, 10));
    EXPECT_EQ(reply, "") << "an unknown task gets an empty message";
    // Indices out of range, strings where numbers belong and arrays or numbers where objects
    // belong: each gets "success":false and an error.
    const std::vector<std::string> refused = {
        R"({"task":"activateIDResult","req":{"num":6}})",
        R"({"task":"activateIDResult","req":{"num":-1}})",
        R"({"task":"deactivateIDResult","req":{"num":"0"}})",
        R"({"task":"setTestMode","req":{"mode":1000}})",
        R"({"task":"setTestMode","req":5})",
        R"({"task":"setJointParam","req":{"motor_pole_pair":[1,2]}})",
        R"({"task":"setHighSpeedMode","req":[true]})",
    };
    for (const std::string& text : refused) {
      ASSERT_TRUE(ws.request(text, &reply, 10)) << text;
      EXPECT_NE(reply.find(R"("success":false)"), std::string::npos) << text << " -> " << reply;
      EXPECT_NE(reply.find(R"("error":)"), std::string::npos) << text << " -> " << reply;
    }
    // A large request within the limit is served like any other.
    const std::string big = R"({"task":"update","pad":")" + std::string(60000, 'x') + "\"}";
    ASSERT_TRUE(ws.request(big, &reply, 30));
    // Without an id the reply carries id 0, and test_state 1 shows the run is still going.
    EXPECT_EQ(reply.rfind(R"({"id":0,"task":"update","test_state":1)", 0), 0u)
        << reply.substr(0, 80);
    // The connection that took all the bad input above still echoes a request's own id.
    ASSERT_TRUE(ws.request(R"({"task":"update","id":9})", &reply, 10));
    EXPECT_EQ(reply.rfind(R"({"id":9,"task":"update")", 0), 0u) << "still serving this connection";
  }
  {
    SCOPED_TRACE("a message above the size limit ends its connection with 1009");
    RawConnection raw(web_port_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(test::websocketUpgrade(web_port_)));
    // Status 101 means the upgrade was taken, so the frame that follows reaches the websocket
    // layer.
    ASSERT_EQ(httpStatus(raw.read(Seconds(10), "\r\n\r\n")), 101);
    raw.send(test::clientFrame(0x1, std::string(65536, 'x'), 40000000));
    const std::string in = raw.read(Seconds(20));
    EXPECT_EQ(closeCode(in), 1009);
    EXPECT_TRUE(raw.closed());
  }
  {
    SCOPED_TRACE("a text frame that is not UTF-8 ends its connection with 1007");
    RawConnection raw(web_port_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(test::websocketUpgrade(web_port_)));
    ASSERT_EQ(httpStatus(raw.read(Seconds(10), "\r\n\r\n")), 101);
    const std::string not_utf8 = "{\"task\":\"\xff\xfe\"}";
    raw.send(test::clientFrame(0x1, not_utf8, not_utf8.size()));
    EXPECT_EQ(closeCode(raw.read(Seconds(20))), 1007);
  }
  {
    SCOPED_TRACE("upgrades from a foreign Origin are refused; the page's own is taken");
    // This is the origin of the program's own page. The foreign origins below differ from it in
    // host, in being "null", in address at the same port, or in being a longer host that only
    // starts with 127.0.0.1.
    const std::string own = "http://127.0.0.1:" + std::to_string(web_port_);
    for (const std::string& origin : {std::string("http://evil.example"), std::string("null"),
                                      "http://10.1.2.3:" + std::to_string(web_port_),
                                      std::string("https://127.0.0.1.evil.example")}) {
      RawConnection raw(web_port_);
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send(test::websocketUpgrade(web_port_, origin)));
      EXPECT_EQ(httpStatus(raw.read(Seconds(10), "\r\n\r\n")), 403) << origin;
    }
    RawConnection raw(web_port_);
    ASSERT_TRUE(raw.send(test::websocketUpgrade(web_port_, own)));
    // Four refusals above, so the log line is awaited four times.
    EXPECT_EQ(httpStatus(raw.read(Seconds(10), "\r\n\r\n")), 101);
    // The program's output reaches the test through a pipe: wait for the lines, don't count early.
    EXPECT_TRUE(program->waitFor("websocket refused: origin", Seconds(10), 4));
  }
  {
    SCOPED_TRACE("HTTP requests that would leave the UI folder");
    // The secret lies one folder above the served dist folder. No response may contain it.
    const std::string secret = test::readFile(uiRoot() + "/run/secret.txt");
    // An empty secret would make the search in the responses tell nothing.
    ASSERT_FALSE(secret.empty());
    // Encoded dots and slashes, backslashes, NUL bytes, a bare "..", and a target without its
    // leading slash: each must get 404.
    for (const char* target :
         {"/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/img/../../secret.txt",
          "/img/..%5c..%5csecret.txt", "/../../../../../../etc/passwd",
          "/%2e%2e%2f%2e%2e%2fetc/passwd", "/..", "/%00", "secret.txt", "/..%00/secret.txt"}) {
      RawConnection raw(web_port_);
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send(test::httpRequestText("GET", target)));
      const std::string response = raw.read(Seconds(10));
      EXPECT_EQ(httpStatus(response), 404) << target;
      EXPECT_EQ(response.find(secret), std::string::npos) << target;
      EXPECT_EQ(response.find("root:"), std::string::npos) << target;
    }
    // The root still serves the real index page byte for byte.
    const std::string response = httpGet(web_port_, "/", Seconds(10));
    EXPECT_EQ(httpStatus(response), 200);
    EXPECT_EQ(httpBody(response), test::readFile(uiRoot() + "/run/dist/index.html"));
  }
  {
    SCOPED_TRACE("bytes that are no HTTP, and requests that never end");
    // Left open: a client that never completes its request must not hold up the others (it is
    // closed after the open time-out).
    RawConnection idle(web_port_);
    // There is no blank line after the request line, so this request never completes.
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n"));
    RawConnection tls(web_port_);
    ASSERT_TRUE(tls.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    const struct {
      std::string bytes;
      int status;
    } refused[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'A') + "\r\n\r\n", 431},
    };
    // Garbage gets 400, and a 70000-byte header gets 431, each on its own connection while the two
    // pending connections stay open.
    for (const auto& r : refused) {
      RawConnection raw(web_port_);
      ASSERT_TRUE(raw.ok());
      raw.send(r.bytes);
      EXPECT_EQ(httpStatus(raw.read(Seconds(10))), r.status) << r.bytes.substr(0, 20);
    }
    // The pending connection gets no status within a second, and the other requests were answered
    // meanwhile.
    EXPECT_EQ(httpStatus(tls.read(Seconds(1))), 0) << "no answer to bytes that are no request";
    expectServing();
  }

  // The identification was not disturbed.
  EXPECT_EQ(observer.testState(), 1);
  // The run ends at the case's depth, after which the program must still serve and report no
  // sanitizer error.
  op_.finish(std::move(run), 0, observer);
  expectServing();
  expectHealthy(*program);
}

// Cases are named Short and Full after their parameter.
INSTANTIATE_TEST_SUITE_P(Depths, BadInputTest, ::testing::Values(Depth::kShort, Depth::kFull),
                         depthCaseName);

}  // namespace
}  // namespace e2e
}  // namespace vb
