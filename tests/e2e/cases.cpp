/*
 * This file holds the shared steps of the end-to-end cases: naming by depth, starting the program
 * with an observer, checking its health, and driving vb_client runs. The Operator starts a run
 * with joint and time-out options. For Full it waits for the client to end and checks its verdict.
 * For Short it watches updates until the traversal matches the simulator, then interrupts the
 * client.
 */
#include "cases.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>

#include "sim/RobotModel.h"

namespace vb {
namespace e2e {

// Any depth other than kFull is named "Short".
std::string depthName(Depth depth) { return depth == Depth::kFull ? "Full" : "Short"; }

std::string depthCaseName(const ::testing::TestParamInfo<Depth>& info) {
  return depthName(info.param);
}

bool traversalFoundOrders(const rapidjson::Document& d, int joint) {
  const auto truth = sim::groundTruth(sim::defaultJoints()[joint]);
  const char* keys[3] = {"max_vib_first_order", "max_vib_second_order", "max_vib_third_order"};
  if (stateOf(d) != 1 || !(entryOf(d, "max_vib_first_freq", joint) > 0) ||
      truth.components.size() != 3)
    return false;
  for (int k = 0; k < 3; ++k)
    if (std::lround(entryOf(d, keys[k], joint)) != truth.components[k].order) return false;
  return true;
}

// The observer is created only after the program logs its controller connection. A failed ASSERT
// leaves it null.
void startConnected(int web_port, int controller_port, Connected* out) {
  out->program = startProgram(web_port, controller_port);
  ASSERT_TRUE(out->program->waitFor("connectToOvraCobot successed.", Seconds(30)));
  out->observer = std::make_unique<Observer>(web_port);
  ASSERT_TRUE(out->observer->connected());
}

void expectHealthy(Process& program) {
  EXPECT_TRUE(program.running()) << "the program ended";
  const std::string out = program.output();
  // Any of these strings in the program's output counts as a failure.
  for (const char* bad : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "thread error!"})
    EXPECT_EQ(out.find(bad), std::string::npos) << "the program printed " << bad;
}

std::unique_ptr<Process> Operator::startRun(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), options.begin(), options.end());
  // A case may stop and restart the test once: room for two identifications.
  args.insert(args.end(), {"--timeout", std::to_string(2 * identificationTimeout().count())});
  return startClient(web_port_, args);
}

std::unique_ptr<Process> Operator::startRun(int joint) {
  std::vector<std::string> options = {"--joint", std::to_string(joint)};
  // Only Full passes the ground truth file, so only Full gets a graded verdict.
  if (depth_ == Depth::kFull) options.insert(options.end(), {"--truth", truthFile()});
  return startRun(options);
}

void Operator::finish(std::unique_ptr<Process> run, int joint, Observer& observer) {
  if (depth_ == Depth::kFull) {
    // The wait allows for both identifications plus 30 s. An exit code other than 0 fails.
    EXPECT_EQ(run->wait(2 * identificationTimeout() + Seconds(30)), 0) << run->output();
    EXPECT_NE(run->output().find("result matches the simulator's ground truth"), std::string::npos)
        << run->output();
    return;
  }
  // A test that finishes before its traversal found the orders has found nothing.
  bool found = false;
  // The wait stops when the orders are found or the test finishes (state 2). A finish that comes
  // first leaves found false.
  observer.waitUntil(
      [&](const rapidjson::Document& d) {
        found = traversalFoundOrders(d, joint);
        return found || stateOf(d) == 2;
      },
      identificationTimeout());
  EXPECT_TRUE(found) << "the traversal of joint " << joint
                     << " did not find the simulator's orders";
  run->signal(SIGINT);
  // An interrupted client must exit with 130, after which the program has to return to idle state
  // 0.
  EXPECT_EQ(run->wait(Seconds(30)), 130) << run->output();
  EXPECT_TRUE(observer.waitForState(0, Seconds(10)));
}

}  // namespace e2e
}  // namespace vb
