// The operator client's run as a process against the program, its output into a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "free_port.h"
#include "process.h"
#include "web_test_util.h"

namespace {

using vb::test::Seconds;

// No controller answers, so the test never leaves its reset: into a pipe the client writes its
// progress line as it starts and then every 10 s. Within 21.5 s that is three lines, at 0, 10
// and 20 s, none sooner. The program was asked for high speed, the default.
TEST(ClientRun, IntoAPipeALineEveryTenSecondsWithinAStage) {
  const int web_port = vb::webtest::free_port();
  const vb::test::RefusingPort controller;
  auto program = vb::test::startProgram({VB_PROGRAM,
                                         {vb::webtest::fixture_root()},
                                         web_port,
                                         static_cast<int>(controller.port()),
                                         {},
                                         {}});
  ASSERT_TRUE(vb::test::waitForWebPort(*program, web_port, Seconds(30)));

  vb::test::Process client(
      "vb_client", {VB_CLIENT, "--port", std::to_string(web_port), "run", "--timeout", "21.5"}, {},
      vb::test::Stderr::Apart);
  EXPECT_EQ(client.wait(Seconds(60)), 3) << client.errors();
  EXPECT_EQ(client.errors(), "vb_client: test timed out, stopped\n");
  // Joint 0 in high-speed mode, the defaults, takes about 3:40 from the reset on.
  const std::string stage = "resetting the servo compensation, ";
  const std::string out = client.output();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), stage + "0:00 elapsed, ~3:40 left\n");
  EXPECT_EQ(client.countOf(stage), 3) << out;
  // Each line no sooner than its 10 s (the clock's minutes and seconds after the stage).
  std::istringstream lines(out);
  std::string line;
  for (int i = 0; std::getline(lines, line) && i < 3; ++i) {
    int minutes = -1, seconds = -1;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "resetting the servo compensation, %d:%d", &minutes, &seconds), 2)
        << line;
    EXPECT_GE(60 * minutes + seconds, 10 * i) << line;
  }
  EXPECT_EQ(program->countOf("set high speed: 1\n"), 1) << program->output();
}

}  // namespace
