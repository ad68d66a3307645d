// The simulator over its real Thrift server and the generated client, on loopback TCP.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "free_port.h"
#include "rpc_client.h"
#include "sim/SimController.h"

namespace vb::sim {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using vb::test::RpcConnection;

// Degrees to radians.
constexpr double kDeg = kPi / 180.0;

// Any std::exception from connecting or from the call counts as failure; a successful probe also
// costs one clock period, because it sends a robot-state request.
bool canConnect(int port) {
  try {
    RpcConnection c(port);
    std::vector<int8_t> state;
    c.client.get_robot_state(state);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits, with a deadline, until a connection and one call succeed again.
bool reconnectsWithin(int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reservation keeps the port the simulator was started on; port is read from it for the
    // tests' connections.
    reservation = vb::test::startOnRestartPort(sim);
    port = reservation.port();
  }
  vb::test::PortReservation reservation;  // declared first: given back after the server stops
  SimController sim;
  int port = 0;
};

TEST_F(Server, ClockAdvancesOnePeriodPerRobotStateRequest) {
  RpcConnection c(port);
  std::vector<int8_t> state;
  // 250 requests at 4 ms each bring the clock to exactly 1.0 s.
  for (int i = 0; i < 250; ++i) c.client.get_robot_state(state);
  EXPECT_EQ(state, (std::vector<int8_t>{6, 0, 5, 1}));
  EXPECT_DOUBLE_EQ(sim.simTime(), 1.0);  // 250 periods of 4 ms
  std::vector<double> speeds;
  c.client.get_actual_joints_speed(speeds);
  // The speed vector is reused as the output for positions; only the clock is checked afterwards.
  c.client.get_actual_joints_position(speeds);
  EXPECT_DOUBLE_EQ(sim.simTime(), 1.0);  // other calls leave the clock alone
}

TEST_F(Server, ServesAMoveAndRecordsItsCallsWithArgumentsAndTime) {
  RpcConnection c(port);
  std::vector<double> start;
  c.client.get_actual_joints_position(start);
  ASSERT_EQ(start.size(), 6u);
  std::vector<double> target = start;
  target[2] += 1.0 * kDeg;
  const int32_t id = c.client.movej2(target, kDeg, 20.0 * kDeg, 0.0, false, Op());
  std::vector<int8_t> state;
  std::vector<double> actual, wanted;
  int polls = 0;
  // The task state is checked before each poll, so the first check happens at time 0, before any
  // tick; the cap of 10000 stops a move that never finishes from hanging the test.
  for (; c.client.get_noneblock_taskstate(id) == TaskState::ST_Running && polls < 10000; ++polls) {
    c.client.get_robot_state(state);
    c.client.get_actual_joints_speed(actual);
    c.client.get_target_joints_speed(wanted);
  }
  EXPECT_EQ(c.client.get_noneblock_taskstate(id), TaskState::ST_Finished);
  // 263 ticks of 4 ms give 1.052 s, the first tick time at or past the 1.05 s the move needs.
  EXPECT_EQ(polls, 263);  // 1 s + 0.05 s of ramps, and the query before the first tick
  EXPECT_NEAR(sim.jointPositions()[2], target[2], 1e-12);
  EXPECT_EQ(sim.callCount("get_robot_state"), 263u);

  const auto moves = sim.callsOf("movej2");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].sim_time, 0.0);
  char tail[96];
  // Recorded arguments start with the bracketed target and continue with the scalars printed to 17
  // significant digits, so this text matches only if they are recorded at full precision.
  std::snprintf(tail, sizeof tail, "], %.17g, %.17g, 0, false", kDeg, 20.0 * kDeg);
  EXPECT_NE(moves[0].args.find(tail), std::string::npos) << moves[0].args;
  EXPECT_EQ(moves[0].args.front(), '[');
  const auto ticks = sim.callsOf("get_robot_state");
  EXPECT_DOUBLE_EQ(ticks.back().sim_time, 1.052);
}

TEST_F(Server, ServoWritesReachTheDriveAndTheFile) {
  RpcConnection c(port);
  // Setting a servo parameter only stages it: the task finishes, but the drive value stays empty
  // until apply_servo_config.
  const int32_t set = c.client.set_servo_config(3, 43, 12551, 0, false);
  EXPECT_EQ(c.client.get_noneblock_taskstate(set), TaskState::ST_Finished);
  EXPECT_EQ(sim.activeServoParam(3, 43), std::nullopt);
  const int32_t apply = c.client.apply_servo_config(3, false);
  EXPECT_EQ(c.client.get_noneblock_taskstate(apply), TaskState::ST_Finished);
  EXPECT_EQ(sim.activeServoParam(3, 43), 12551);
  ASSERT_EQ(sim.servoApplies().size(), 1u);
  EXPECT_EQ(sim.servoApplies()[0].joint, 3);
  EXPECT_EQ(sim.callsOf("set_servo_config")[0].args, "3, 43, 12551, 0, false");

  // File parameters are kept apart from drive parameters, keyed by joint, number and name.
  EXPECT_EQ(c.client.set_servo_file_params(3, 45, "VB_PARAM_2", 62353.0, 0.0), 0);
  const auto file = sim.fileParams();
  ASSERT_EQ(file.count(FileParamKey{3, 45, "VB_PARAM_2"}), 1u);
  EXPECT_EQ(file.at(FileParamKey{3, 45, "VB_PARAM_2"}), 62353.0);
}

TEST_F(Server, MotorDataListsHaveTheConfiguredLength) {
  RpcConnection c(port);
  std::vector<int16_t> pairs, slots, ratios;
  c.client.get_motor_pole_pair_number(pairs);
  c.client.get_motor_stator_slots(slots);
  c.client.get_axis_ratio(ratios);
  // Each list has one entry per joint by default; setMotorDataLength(2) keeps the first two.
  EXPECT_EQ(pairs, (std::vector<int16_t>{4, 6, 3, 4, 5, 3}));
  EXPECT_EQ(slots, (std::vector<int16_t>{15, 18, 9, 18, 15, 12}));
  EXPECT_EQ(ratios, (std::vector<int16_t>{160, 110, 195, 147, 126, 176}));
  sim.setMotorDataLength(2);
  c.client.get_motor_pole_pair_number(pairs);
  EXPECT_EQ(pairs, (std::vector<int16_t>{4, 6}));
}

TEST_F(Server, OtherMethodsAnswerPlainDefaults) {
  RpcConnection c(port);
  EXPECT_EQ(c.client.power_on(false), 0);
  std::vector<double> pose = {1.0};
  // The passed vector is cleared, not appended to, and the call is still recorded like any other.
  c.client.get_tcp_pose(pose);
  EXPECT_TRUE(pose.empty());
  RobotStatus status;
  c.client.getRobotStatus(status);
  EXPECT_EQ(status, RobotStatus());
  EXPECT_EQ(sim.callCount("power_on"), 1u);
  ASSERT_EQ(sim.callsOf("get_tcp_pose").size(), 1u);
}

TEST_F(Server, ConnectionsOneAfterAnotherAndSideBySide) {
  for (int i = 0; i < 3; ++i) {
    RpcConnection c(port);
    std::vector<int8_t> state;
    c.client.get_robot_state(state);
    EXPECT_EQ(state.size(), 4u);
  }
  // Two connections open side by side share one clock.
  RpcConnection a(port), b(port);
  std::vector<int8_t> state;
  a.client.get_robot_state(state);
  b.client.get_robot_state(state);
  std::thread other([&] {
    std::vector<int8_t> s;
    for (int i = 0; i < 100; ++i) b.client.get_robot_state(s);
  });
  for (int i = 0; i < 100; ++i) a.client.get_robot_state(state);
  other.join();
  // 3 sequential requests, 2 single ones and 200 from the two threads make 205 periods, 0.82 s, so
  // no concurrent request was lost.
  EXPECT_DOUBLE_EQ(sim.simTime(), 0.82);  // 205 periods
}

TEST_F(Server, RobotStateFaultsIncludingShortLists) {
  // Time-keyed states apply at the tick that reaches their time: the first request lands on 0.004
  // s, the second on 0.008 s and the third on 0.012 s; an empty list is served as an empty reply.
  sim.setRobotStateAt(0.008, {4, 0, 5});
  sim.setRobotStateAt(0.012, {});
  RpcConnection c(port);
  std::vector<int8_t> state;
  c.client.get_robot_state(state);
  EXPECT_EQ(state, (std::vector<int8_t>{6, 0, 5, 1}));
  c.client.get_robot_state(state);
  EXPECT_EQ(state, (std::vector<int8_t>{4, 0, 5}));
  c.client.get_robot_state(state);
  EXPECT_TRUE(state.empty());
  // A state set without a time answers every request from then on.
  sim.setRobotState({6, 1, 5, 1});
  c.client.get_robot_state(state);
  EXPECT_EQ(state, (std::vector<int8_t>{6, 1, 5, 1}));
}

TEST_F(Server, NamedMethodsAnswerExceptions) {
  // The count is the number of calls to fail; with no count the method keeps failing until it is
  // reset with 0.
  sim.throwOnMethod("get_actual_joints_speed", 2);
  sim.throwOnMethod("get_robot_state", 1);
  sim.throwOnMethod("power_off");
  RpcConnection c(port);
  std::vector<double> speeds;
  EXPECT_THROW(c.client.get_actual_joints_speed(speeds), TApplicationException);
  EXPECT_THROW(c.client.get_actual_joints_speed(speeds), TApplicationException);
  c.client.get_actual_joints_speed(speeds);  // the connection survives; the fault is spent
  EXPECT_EQ(speeds.size(), 6u);
  std::vector<int8_t> state;
  EXPECT_THROW(c.client.get_robot_state(state), TApplicationException);
  EXPECT_DOUBLE_EQ(sim.simTime(), 0.004);  // the request still was a control cycle
  for (int i = 0; i < 3; ++i) EXPECT_THROW(c.client.power_off(false), TApplicationException);
  sim.throwOnMethod("power_off", 0);
  EXPECT_EQ(c.client.power_off(false), 0);
  const auto calls = sim.callsOf("get_actual_joints_speed");
  ASSERT_EQ(calls.size(), 3u);
  // Failed calls are still recorded, marked as having thrown.
  EXPECT_TRUE(calls[0].threw);
  EXPECT_FALSE(calls[2].threw);
}

TEST_F(Server, RepliesAreDelayed) {
  sim.setReplyDelay(std::chrono::milliseconds(150));
  RpcConnection c(port);
  const auto before = std::chrono::steady_clock::now();
  std::vector<int8_t> state;
  c.client.get_robot_state(state);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  EXPECT_EQ(state.size(), 4u);
  // Set back to zero so later requests are answered at once.
  sim.setReplyDelay(std::chrono::milliseconds(0));
}

TEST_F(Server, DropsEveryConnectionAndRefusesNewOnesForAWhile) {
  RpcConnection c(port);
  std::vector<int8_t> state;
  c.client.get_robot_state(state);
  sim.dropConnectionsFor(2.0);
  // The drop closes the open connection, so its next call fails in transport rather than with an
  // application exception.
  EXPECT_THROW(c.client.get_robot_state(state), TTransportException);
  EXPECT_FALSE(canConnect(port));
  ASSERT_TRUE(reconnectsWithin(port, std::chrono::seconds(20)));
  EXPECT_EQ(sim.port(), port);
  // The model went on where it was: one tick before the drop, one by canConnect.
  EXPECT_DOUBLE_EQ(sim.simTime(), 0.008);
}

// The drop is triggered by the request whose tick would reach 0.04 s.
TEST_F(Server, DropsConnectionsAtASimulatedTime) {
  sim.dropConnectionsAt(0.04, 0.2);
  RpcConnection c(port);
  std::vector<int8_t> state;
  for (int i = 0; i < 9; ++i) c.client.get_robot_state(state);
  EXPECT_THROW(c.client.get_robot_state(state), TTransportException);  // the 10th reaches 0.04
  // Nine ticks give 0.036 s; the dropped 10th request leaves the clock there.
  EXPECT_DOUBLE_EQ(sim.simTime(), 0.036);                              // and goes unanswered
  ASSERT_TRUE(reconnectsWithin(port, std::chrono::seconds(20)));
  // The probe that reconnects is the request that finally reaches 0.04 s.
  EXPECT_DOUBLE_EQ(sim.simTime(), 0.04);
}

TEST(ServerLifecycle, PortsStartsAndStops) {
  SimController a;
  const vb::test::PortReservation reservation = vb::test::startOnRestartPort(a);
  const int port = reservation.port();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(a.running());
  // Starting a running controller fails, as do a port another server holds and a port above 65535.
  EXPECT_THROW(a.start(0), std::runtime_error);
  SimController b;
  EXPECT_THROW(b.start(port), std::runtime_error);  // taken
  EXPECT_THROW(b.start(70000), std::runtime_error);
  a.stop();
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(canConnect(port));
  // After stop the port can be bound again by a different controller.
  EXPECT_EQ(b.start(port), port);  // free again
  EXPECT_TRUE(canConnect(port));
  b.stop();
  b.stop();  // twice is harmless
}

TEST(ServerLifecycle, StopEndsADelayedReplyAndAnOpenConnection) {
  SimController sim;
  const int port = sim.start(0);
  auto c = std::make_unique<RpcConnection>(port);
  // A one-minute delay holds the caller's reply in flight while the test stops the server.
  sim.setReplyDelay(std::chrono::milliseconds(60000));
  std::thread caller([&] {
    std::vector<int8_t> state;
    EXPECT_ANY_THROW(c->client.get_robot_state(state));
  });
  // Gives the request time to reach the server before stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  sim.stop();  // must not wait out the minute
  caller.join();
  // Well within the client's receive time-out, so that the call ended by the stop, not by it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vb::sim
