// getRobotStatus and getRobotIOStatus: the records hold exactly the reply's lists, whatever they
// held before, and keep their single values when the call fails.
#include <gtest/gtest.h>

#include <memory>

#include "fake_controller.h"
#include "free_port.h"
#include "recording_handler.h"

namespace vb::test {
namespace {

using OvraRPC::OvraCobot;

// Six values base to base + 0.5. Each list gets its own base, so a list copied into the wrong
// field shows as a mismatch.
std::vector<double> six(double base) {
  return {base, base + 0.1, base + 0.2, base + 0.3, base + 0.4, base + 0.5};
}

// Every list of the record, with its name, so that tests can walk them all.
template <typename Record>
std::vector<std::pair<const char*, std::vector<double>*>> doubleLists(Record& r) {
  // The pointers point into r and stay valid only while r lives. Lists of any two records come in
  // the same order, so index i pairs like fields, both for filling a record and for comparing two.
  return {{"jointExpectPosition", &r.jointExpectPosition},
          {"jointExpectVelocity", &r.jointExpectVelocity},
          {"jointExpectAccelera", &r.jointExpectAccelera},
          {"jointActualPosition", &r.jointActualPosition},
          {"jointActualVelocity", &r.jointActualVelocity},
          {"jointActualAccelera", &r.jointActualAccelera},
          {"jointActualCurrent", &r.jointActualCurrent},
          {"jointTemperature", &r.jointTemperature},
          {"driverTemperature", &r.driverTemperature},
          {"cartExpectPosition", &r.cartExpectPosition},
          {"cartExpectVelocity", &r.cartExpectVelocity},
          {"cartExpectAccelera", &r.cartExpectAccelera},
          {"cartActualPosition", &r.cartActualPosition},
          {"cartActualVelocity", &r.cartActualVelocity},
          {"cartActualAccelera", &r.cartActualAccelera}};
}

// The five bool lists of an IO record, paired with their names for failure messages, in a fixed
// order shared by any two records.
template <typename Record>
std::vector<std::pair<const char*, std::vector<bool>*>> boolLists(Record& r) {
  return {{"digitalInputs", &r.digitalInputs},
          {"digitalOutputs", &r.digitalOutputs},
          {"toolIOIn", &r.toolIOIn},
          {"toolIOOut", &r.toolIOOut},
          {"toolButton", &r.toolButton}};
}

// A record whose lists are longer than any reply's and whose numbers differ from every reply's;
// its two flags as given, so that a flag copied, kept or cleared each shows.
OvraRPC::RobotStatusList staleRobotStatus(bool collision, bool emcStopSignal) {
  // Eight 9s in every double list and twenty falses in slaveReady, longer than any reply, so a
  // reply written over the old lists without replacing them would leave extra elements.
  OvraRPC::RobotStatusList s;
  for (auto& [name, list] : doubleLists(s)) *list = {9, 9, 9, 9, 9, 9, 9, 9};
  s.slaveReady.assign(20, false);
  s.collision = collision;
  // Values apart from the scripted 3, 5 and 77, so it shows whether a single value was copied or
  // kept.
  s.collisionAxis = -2;
  s.emcStopSignal = emcStopSignal;
  s.robotState = -3;
  s.robotError = 4321;
  return s;
}

OvraRPC::IOStatusList staleIOStatus() {
  OvraRPC::IOStatusList s;
  // Lengths 3, 1 and 17, so a shorter or empty reply must shrink them to match.
  s.analogCurrentOutputs = {9, 9, 9};
  s.analogVoltageOutputs = {9};
  for (auto& [name, list] : boolLists(s)) list->assign(17, false);
  return s;
}

// Each flag once true over a false one and once false over a true one, the two always apart.
TEST(SdkStatusRecords, RobotStatusHoldsExactlyTheReply) {
  // One connection serves both rounds; each round scripts new flags and the handler records one
  // call.
  auto handler = std::make_shared<RecordingHandler>();
  FakeController controller(handler);
  OvraCobot cobot("127.0.0.1", controller.port());
  ASSERT_EQ(cobot.open(), 0);

  for (const bool collision : {true, false}) {
    SCOPED_TRACE(collision ? "collision" : "emergency stop");
    Script script;
    double base = 1.0;
    // Bases 1, 2, 3 and so on: list k holds k to k + 0.5.
    for (auto& [name, list] : doubleLists(script.robot_status)) {
      *list = six(base);
      base += 1.0;
    }
    // Twelve mixed values, twice the length of the double lists, so the length check is real and
    // not only a count of six.
    script.robot_status.slaveReady = {true, false, true,  true, false, true,
                                      true, true,  false, true, true,  false};
    script.robot_status.collision = collision;
    script.robot_status.collisionAxis = 3;
    script.robot_status.emcStopSignal = !collision;
    script.robot_status.robotState = 5;
    script.robot_status.robotError = 77;
    handler->setScript(script);

    // Both flags are the reverse of the scripted ones; with collision true, the stale record holds
    // collision false and emergency stop true.
    OvraRPC::RobotStatusList status = staleRobotStatus(!collision, collision);
    cobot.getRobotStatus(status);

    auto expected = doubleLists(script.robot_status);
    auto got = doubleLists(status);
    // expected and got come from records of the same kind, so index i names the same field in
    // both.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(*got[i].second, *expected[i].second) << got[i].first;
    }
    EXPECT_EQ(status.slaveReady, script.robot_status.slaveReady);
    EXPECT_EQ(status.collision, collision);
    EXPECT_EQ(status.collisionAxis, 3);
    EXPECT_EQ(status.emcStopSignal, !collision);
    EXPECT_EQ(status.robotState, 5);
    EXPECT_EQ(status.robotError, 77);
  }
  EXPECT_EQ(handler->calls(), (std::vector<std::string>{"getRobotStatus()", "getRobotStatus()"}));
}

TEST(SdkStatusRecords, IOStatusHoldsExactlyTheReply) {
  Script script;
  // Two lists in the script are empty, so a reply of count 0 must clear the stale record's lists
  // rather than keep them.
  script.io_status.analogCurrentOutputs = {0.25, 0.5};
  script.io_status.analogVoltageOutputs = {};
  script.io_status.digitalInputs = {true, false, true};
  script.io_status.digitalOutputs = {false};
  script.io_status.toolIOIn = {true, true};
  script.io_status.toolIOOut = {};
  script.io_status.toolButton = {false, true};
  auto handler = std::make_shared<RecordingHandler>();
  handler->setScript(script);
  FakeController controller(handler);
  OvraCobot cobot("127.0.0.1", controller.port());
  ASSERT_EQ(cobot.open(), 0);

  OvraRPC::IOStatusList status = staleIOStatus();
  // The stale record has 17 entries per bool list; afterwards each must have exactly the scripted
  // length, including the empty toolIOOut.
  cobot.getRobotIOStatus(status);

  EXPECT_EQ(status.analogCurrentOutputs, script.io_status.analogCurrentOutputs);
  EXPECT_EQ(status.analogVoltageOutputs, script.io_status.analogVoltageOutputs);
  auto expected = boolLists(script.io_status);
  auto got = boolLists(status);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(*got[i].second, *expected[i].second) << got[i].first;
  }
  EXPECT_EQ(handler->calls(), std::vector<std::string>{"getRobotIOStatus()"});
}

// The kept flags are true, not the false that a cleared record holds.
TEST(SdkStatusRecords, WhileUnconnectedListsAreEmptiedAndSingleValuesKept) {
  const RefusingPort nowhere;
  // RefusingPort gives a port where nothing listens, so the status calls below fail.
  OvraCobot cobot("127.0.0.1", nowhere.port());

  // Both flags true, so a record reset to defaults would show as false.
  OvraRPC::RobotStatusList status = staleRobotStatus(true, true);
  cobot.getRobotStatus(status);
  // Every double list is emptied even though the call fails, while the single values further down
  // keep their stale numbers.
  for (auto& [name, list] : doubleLists(status)) EXPECT_TRUE(list->empty()) << name;
  EXPECT_TRUE(status.slaveReady.empty());
  EXPECT_TRUE(status.collision);
  EXPECT_EQ(status.collisionAxis, -2);
  EXPECT_TRUE(status.emcStopSignal);
  EXPECT_EQ(status.robotState, -3);
  EXPECT_EQ(status.robotError, 4321);

  OvraRPC::IOStatusList io = staleIOStatus();
  cobot.getRobotIOStatus(io);
  // The IO record follows the same rule: all lists come back empty from the failed call.
  EXPECT_TRUE(io.analogCurrentOutputs.empty());
  EXPECT_TRUE(io.analogVoltageOutputs.empty());
  for (auto& [name, list] : boolLists(io)) EXPECT_TRUE(list->empty()) << name;
}

}  // namespace
}  // namespace vb::test
