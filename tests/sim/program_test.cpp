// The robot_sim program as a process: options, listening, faults from the command line, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <thrift/TApplicationException.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "designed_arm.h"
#include "process.h"
#include "rpc_client.h"

namespace {

using vb::test::Process;
using vb::test::Seconds;

// Upper bound on each wait for the child process, so a hung program fails the test rather than
// stalling it.
constexpr Seconds kLimit{20};

// Prepends ROBOT_SIM_PATH so callers pass only the options.
Process robotSim(std::vector<std::string> args) {
  args.insert(args.begin(), ROBOT_SIM_PATH);
  return Process("robot_sim", std::move(args));
}

// The output's lines, without their line ends.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each '\n', and a final line end yields no empty last entry; empty text gives an
  // empty vector.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(RobotSimProgram, HelpListsEveryOption) {
  Process sim = robotSim({"--help"});
  // --help must exit with status 0 after printing, so the whole output is available.
  ASSERT_EQ(sim.wait(kLimit), 0);
  const std::string text = sim.output();
  for (const char* option :
       {"--port", "--seed", "--noise", "--truth", "--robot-state-at", "--fail-task",
        "--tasks-never-finish", "--servo-task-queries", "--reply-delay-ms", "--drop-connections-at",
        "--throw-on", "--motor-data-length", "--pause-motion-at"}) {
    // A plain substring search; streaming the option names which one is missing.
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

TEST(RobotSimProgram, RefusesUnknownOptionsAndBadValues) {
  // Each case breaks one rule: an unknown option, a non-numeric or out-of-range port, a fault spec
  // with a first field of 9 or a kind of walk, a spec lacking its second part, a pause spec of
  // 1:0, or an option with no value.
  for (std::vector<std::string> args : {std::vector<std::string>{"--frobnicate"},
                                        {"--port", "x"},
                                        {"--port", "70000"},
                                        {"--fail-task", "9:motion:1"},
                                        {"--fail-task", "0:walk:1"},
                                        {"--robot-state-at", "1"},
                                        {"--pause-motion-at", "1"},
                                        {"--pause-motion-at", "1:0"},
                                        {"--port"}}) {
    Process sim = robotSim(args);
    // Every refused command line must give exit status 2; args[0] labels the failing case,
    // although the port cases share a label.
    EXPECT_EQ(sim.wait(kLimit), 2) << args[0];
  }
}

// A line per joint: its motor data and worst speed, then per component its order, frequency
// there, amplitude, optimum phase and current, and their word.
TEST(RobotSimProgram, PrintsTheGroundTruth) {
  Process sim = robotSim({"--truth"});
  ASSERT_EQ(sim.wait(kLimit), 0);
  const std::vector<std::string> printed = lines(sim.output());
  // A header plus one line for each joint the loop reads, so kJoints must be 6 for this count to
  // hold.
  ASSERT_EQ(printed.size(), 7u);
  EXPECT_EQ(printed[0],
            "joint pole_pairs stator_slots ratio worst_deg_s | order freq_hz amp_deg_s phase "
            "current word");
  for (int j = 0; j < vb::sim::kJoints; ++j) {
    SCOPED_TRACE("joint " + std::to_string(j));
    const vb::sim::testing::DesignedJoint& d = vb::sim::testing::kDesignedArm[j];
    std::istringstream in(printed[j + 1]);
    int joint = -1, pole_pairs = 0, slots = 0, ratio = 0;
    double worst = 0.0;
    in >> joint >> pole_pairs >> slots >> ratio >> worst;
    EXPECT_EQ(joint, j);
    EXPECT_EQ(pole_pairs, d.pole_pairs);
    EXPECT_EQ(slots, d.stator_slots);
    EXPECT_EQ(ratio, d.gear_ratio);
    // Compared exactly, so the printed worst speed must read back as the same double.
    EXPECT_EQ(worst, d.worst_speed_deg_s);
    for (const vb::sim::testing::DesignedComponent& e : d.components) {
      std::string bar;
      int order = 0;
      double frequency = 0.0, amplitude = 0.0, phase = 0.0, current = 0.0;
      uint32_t word = 0;
      in >> bar >> order >> frequency >> amplitude >> phase >> current >> word;
      EXPECT_EQ(bar, "|");
      EXPECT_EQ(order, e.order);
      // The tolerance allows for rounding of the printed frequency against the value computed from
      // order, ratio and worst speed.
      EXPECT_NEAR(frequency,
                  vb::sim::testing::orderFrequencyHz(e.order, d.gear_ratio, d.worst_speed_deg_s),
                  0.00005);
      // Only the sign of the amplitude is checked.
      EXPECT_GT(amplitude, 0.0);
      EXPECT_EQ(phase, e.phase);
      EXPECT_EQ(current, e.current);
      // The word must decode to the same order, phase and current that the same line prints beside
      // it.
      const vb::sim::testing::DecodedWord w = vb::sim::testing::decodeWord(word);
      EXPECT_EQ(w.order, e.order);
      EXPECT_NEAR(w.phase, e.phase, 1e-12);
      EXPECT_NEAR(w.current, e.current, 1e-12);
    }
    // The stream is still good only if every field above parsed as its type.
    EXPECT_TRUE(in) << printed[j + 1];
    std::string more;
    // Nothing may follow the last component, so each line holds exactly the designed components.
    EXPECT_FALSE(in >> more) << "after the third component: " << more;
  }
}

TEST(RobotSimProgram, ServesWithCommandLineFaultsAndStopsOnSigterm) {
  // Port 0 asks for any free port; the other options set up the faults that the calls below
  // observe, one per option.
  Process sim = robotSim({"--port", "0", "--robot-state-at", "0.008:4,0", "--motor-data-length",
                          "3", "--throw-on", "get_axis_ratio:1", "--fail-task", "0:servo:1",
                          "--pause-motion-at", "0:1"});
  const std::string prefix = "robot_sim: listening on 127.0.0.1:";
  // Waits for the announcement before connecting, since the chosen port is known only from the
  // output.
  ASSERT_TRUE(sim.waitForLine(prefix, kLimit)) << sim.output();
  const std::string listening = lines(sim.output()).at(0);
  ASSERT_EQ(listening.rfind(prefix, 0), 0u) << listening;
  // The port is read from the text after the prefix; stoi stops at the line's end.
  const int port = std::stoi(listening.substr(prefix.size()));
  ASSERT_GT(port, 0);
  {
    vb::test::RpcConnection rpc(static_cast<uint16_t>(port));
    RPCRobotClient& client = rpc.client;
    std::vector<int8_t> state;
    // Each robot-state request advances the clock one 4 ms period, so this first one at 0.004 s
    // still gets the default state.
    client.get_robot_state(state);
    EXPECT_EQ(state, (std::vector<int8_t>{6, 0, 5, 1}));
    // The second request reaches 0.008 s, where the --robot-state-at list takes over.
    client.get_robot_state(state);
    EXPECT_EQ(state, (std::vector<int8_t>{4, 0}));
    std::vector<int16_t> ratios;
    // The first get_axis_ratio call is refused; the retry succeeds, and --motor-data-length cuts
    // the list to three joints.
    EXPECT_THROW(client.get_axis_ratio(ratios), apache::thrift::TApplicationException);
    client.get_axis_ratio(ratios);
    EXPECT_EQ(ratios, (std::vector<int16_t>{160, 110, 195}));
    // The first and second servo tasks report different states, 6 then 4, under --fail-task
    // 0:servo:1.
    EXPECT_EQ(client.get_noneblock_taskstate(client.set_servo_config(0, 43, 1, 0, false)), 6);
    EXPECT_EQ(client.get_noneblock_taskstate(client.set_servo_config(0, 43, 1, 0, false)), 4);
    std::vector<double> target(6, 0.0);
    target[1] = 0.1;
    const int32_t move = client.movej2(target, 0.01, 0.2, 0.0, false, Op());
    EXPECT_EQ(client.get_noneblock_taskstate(move), 2);  // paused
  }
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(kLimit), 0);
  // Only the two robot-state requests moved the clock, so the stop message names 0.008 s; the exit
  // code is 0 after SIGTERM.
  EXPECT_EQ(sim.output(), listening + "\nrobot_sim: stopping at sim time 0.008 s\n");
}

}  // namespace
