// The whole program as a process, against the simulated controller program. Most cases move
// both onto free ports (VB_WEB_PORT, VB_CONTROLLER_PORT, robot_sim --port 0) and run in
// parallel; the DefaultPorts case uses the fixed ports 11666 and 7003 under a CTest lock.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OvraCobot.h"
#include "WsClient.h"
#include "process.h"
#include "text_of.h"
#include "web_test_util.h"

using vb::tools::WsClient;

namespace {

// Fixed ports the program falls back to when it is given none. Only the DefaultPorts case uses
// them, and it first checks that both are free.
constexpr int kWebPort = 11666;
constexpr int kControllerPort = 7003;
// One bound shared by every wait on process output and by the motion polling loop.
constexpr auto kDeadline = std::chrono::seconds(60);

using vb::test::Process;
using vb::webtest::free_port;

// The program on the given ports; 0 for both leaves its defaults (no environment entries).
std::unique_ptr<Process> start_program(int web_port, int controller_port) {
  // Passing 0 for both ports adds no environment entries, so the program keeps its own defaults,
  // which the DefaultPorts case relies on. fixture_root supplies the tree whose run/dist files are
  // served.
  return vb::test::startProgram(
      {VB_PROGRAM, {vb::webtest::fixture_root()}, web_port, controller_port, {}, {}});
}

// robot_sim on a free port of its choosing; its port in *port.
std::unique_ptr<Process> start_controller(int* port) {
  // "--port 0" lets the operating system pick a free port, so cases running in parallel never
  // share a controller. The port is read back from the simulator's listen line.
  auto sim =
      std::make_unique<Process>("robot_sim", std::vector<std::string>{VB_ROBOT_SIM, "--port", "0"});
  const std::string prefix = "robot_sim: listening on 127.0.0.1:";
  *port = 0;
  // The port is parsed from the text just after the prefix, and atoi stops at the first non-digit,
  // so "...127.0.0.1:40123\n" gives 40123. If the line never comes, *port stays 0 and the check
  // below fails, but the process is still returned so it gets torn down.
  if (sim->waitForLine(prefix, kDeadline)) {
    const std::string out = sim->output();
    *port = std::atoi(out.c_str() + out.find(prefix) + prefix.size());
  }
  EXPECT_NE(*port, 0) << "robot_sim did not listen";
  return sim;
}

// This is an EXPECT, not an ASSERT: a missing reply fails the case but yields an empty string, so
// the caller's comparison still shows the expected text.
std::string request(WsClient& client, const std::string& text) {
  std::string reply;
  EXPECT_TRUE(client.request(text, &reply, 10)) << "no reply to " << text;
  return reply;
}

// Returns -1 when the reply is not a JSON object carrying test_state, so a broken reply never
// compares equal to state 0 or 1.
int test_state(WsClient& client) {
  rapidjson::Document d;
  d.Parse(request(client, R"({"task":"update"})").c_str());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("test_state")) return -1;
  return d["test_state"].GetInt();
}

TEST(ProgramTest, ServesTheUiAndStartTestMovesTheJoint) {
  // The simulator is started before the program, so the program's connection attempt meets a
  // listening controller and prints its success line.
  int controller_port = 0;
  auto sim = start_controller(&controller_port);
  const int web_port = free_port();
  auto program = start_program(web_port, controller_port);
  ASSERT_GT(program->pid(), 0);
  // The web thread prints while the main thread configures, and the component writes its
  // connection line in pieces: wait for each piece on its own.
  ASSERT_TRUE(program->waitFor(vb::test::listenLine(web_port), kDeadline));
  ASSERT_TRUE(program->waitFor("connectToOvraCobot successed.", kDeadline));
  ASSERT_TRUE(program->waitFor("connectToOvraCobot end .", kDeadline));
  // The simulated arm's motor data (its default layout), not the start values 8, 18 and 101.
  ASSERT_TRUE(program->waitFor("joint_ratio: 160 110 195 147 126 176 \n", kDeadline));
  // The three lines are checked again as one block, which pins their order and adjacency; the
  // separate waits above do not.
  const std::string out = program->output();
  EXPECT_NE(out.find("motor_pole_pair: 4 6 3 4 5 3 \nstator_slots: 15 18 9 18 15 12 \n"
                     "joint_ratio: 160 110 195 147 126 176 \n"),
            std::string::npos);

  // The root path must return the fixture's index.html byte for byte, with the HTML content type.
  auto page = vb::webtest::first_answer(web_port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->body, vb::test::readFile(vb::webtest::fixture_root() + "/run/dist/index.html"));

  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", web_port, 10, &error)) << error;
  // The websocket must report the same motor data the component printed, with the keys in the
  // order motor_pole_pair, stator_slots, joint_ratio.
  EXPECT_EQ(request(client, R"({"task":"getJointParam","id":1})"),
            R"({"id":1,"task":"getJointParam","req":{"motor_pole_pair":[4,6,3,4,5,3],)"
            R"("stator_slots":[15,18,9,18,15,12],"joint_ratio":[160,110,195,147,126,176]},)"
            R"("success":true})");
  EXPECT_EQ(test_state(client), 0);

  // A second client of the simulator reads the joints directly, so the motion is seen at the
  // controller itself.
  OvraRPC::OvraCobot observer("127.0.0.1", static_cast<unsigned>(controller_port));
  ASSERT_EQ(observer.open(), 0);
  std::vector<double> start;
  observer.get_actual_joints_position(start);
  ASSERT_EQ(start.size(), 6u);

  // Mode 0 selects joint 0, which is why only joint 0 is expected to move below.
  EXPECT_EQ(request(client, R"({"task":"setTestMode","id":2,"req":{"mode":0}})"),
            R"({"id":2,"task":"setTestMode","success":true})");
  EXPECT_EQ(request(client, R"({"task":"startTest","id":3})"),
            R"({"id":3,"task":"startTest","success":true})");

  // running latches once update reports 1, but moved is recomputed on each pass. The loop
  // therefore ends on a pass where joint 0 is more than 1e-3 from its start and the running state
  // has already been seen.
  bool running = false;
  bool moved = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!(running && moved) && std::chrono::steady_clock::now() < until) {
    running = running || test_state(client) == 1;
    std::vector<double> now;
    observer.get_actual_joints_position(now);
    moved = now.size() == 6 && std::fabs(now[0] - start[0]) > 1e-3;
    if (moved) {
      // On any pass where joint 0 has moved, joints 1 to 5 must still hold their exact start
      // values.
      for (int j = 1; j < 6; ++j) EXPECT_DOUBLE_EQ(now[j], start[j]) << "joint " << j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(running) << "update never reported the test running";
  EXPECT_TRUE(moved) << "joint 0 never moved";
  EXPECT_EQ(request(client, R"({"task":"stopTest","id":4})"),
            R"({"id":4,"task":"stopTest","success":true})");
  observer.close();
}

TEST(ProgramTest, SecondInstanceCannotListenButItsComponentStarts) {
  int controller_port = 0;
  auto sim = start_controller(&controller_port);
  const int web_port = free_port();
  const std::string listen_line = vb::test::listenLine(web_port);
  auto first = start_program(web_port, controller_port);
  ASSERT_TRUE(first->waitFor(listen_line, kDeadline));
  ASSERT_TRUE(first->waitFor("connectToOvraCobot end .", kDeadline));
  // The first one listens once it answers.
  ASSERT_TRUE(vb::webtest::first_answer(web_port, "/"));

  // This instance gets the same web and controller ports as the first, so its bind of the web port
  // fails while its controller connection can still succeed.
  auto second = start_program(web_port, controller_port);
  ASSERT_TRUE(second->waitFor(listen_line, kDeadline));
  ASSERT_TRUE(second->waitFor("Underlying Transport Error\n", kDeadline));
  const std::string out = second->output();
  // The listen line must come before the transport error, which ties the error to the listen
  // attempt.
  EXPECT_LT(out.find(listen_line), out.find("Underlying Transport Error\n"));
  // Its component configures and starts all the same.
  ASSERT_TRUE(second->waitFor("connectToOvraCobot successed.", kDeadline));
  ASSERT_TRUE(second->waitFor("connectToOvraCobot end .", kDeadline));
  EXPECT_TRUE(second->waitFor("joint_ratio: 160 110 195 147 126 176 \n", kDeadline));

  // The first instance still owns the port and answers.
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", web_port, 10, &error)) << error;
  // A reply here shows the first instance still serves after the second failed. stopTest succeeds
  // whether or not a test is running.
  EXPECT_EQ(request(client, R"({"task":"stopTest","id":5})"),
            R"({"id":5,"task":"stopTest","success":true})");
}

// The fixed ports, and no controller behind 7003.
TEST(DefaultPorts, WithoutTheControllerItStillServes) {
  // These fixed ports are shared with the rest of the machine, so the case stops at once if either
  // is taken rather than failing later for an unclear reason.
  ASSERT_FALSE(vb::webtest::port_in_use(kWebPort)) << "port 11666 is in use";
  ASSERT_FALSE(vb::webtest::port_in_use(kControllerPort)) << "port 7003 is in use";
  auto program = start_program(0, 0);
  ASSERT_TRUE(program->waitFor("webserver start listen:11666\n", kDeadline));
  // Nothing listens on 7003, so the connection fails. Configuration must still finish, leaving the
  // start values: 8 pole pairs and a ratio of 101.
  ASSERT_TRUE(program->waitFor("connectToOvraCobot failed.", kDeadline));
  ASSERT_TRUE(program->waitFor("connectToOvraCobot end .", kDeadline));
  ASSERT_TRUE(program->waitFor("joint_ratio: 101 101 101 101 101 101 \n", kDeadline));
  EXPECT_NE(program->output().find("motor_pole_pair: 8 8 8 8 8 8 \n"), std::string::npos);

  ASSERT_TRUE(vb::webtest::first_answer(kWebPort, "/"));
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", kWebPort, 10, &error)) << error;
  const std::string reply = request(client, R"({"task":"update","id":6})");
  // rfind starting at position 0 is a prefix test: only the start of the update reply is fixed
  // here.
  EXPECT_EQ(reply.rfind(R"({"id":6,"task":"update","test_state":0,"max_vib_vel":[)", 0), 0u)
      << reply;
  EXPECT_EQ(request(client, R"({"task":"getJointParam","id":7})"),
            R"({"id":7,"task":"getJointParam","req":{"motor_pole_pair":[8,8,8,8,8,8],)"
            R"("stator_slots":[18,18,18,18,18,18],"joint_ratio":[101,101,101,101,101,101]},)"
            R"("success":true})");
  // A second static file checks that the content type follows the file's extension.
  auto svg = vb::webtest::http_request(kWebPort, "GET", "/img/logo.svg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->status, 200);
  EXPECT_EQ(svg->headers["content-type"], "image/svg+xml");
}

}  // namespace
