// The exchange through the shared state while the component runs on its real periodic activity:
// the test plays the web thread, sending real JSON text messages through the command handler the
// web server runs for each one. Meant for the ThreadSanitizer build, where any data race between
// the two fails the test; in every build the cycle must act on each command.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <rtt/Activity.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Global.h"
#include "VibrationTestHandler.h"
#include "WebServer.h"
#include "component_rig.h"
#include "sim/SimController.h"

namespace vb::test {
namespace {

namespace G = GlobalValue;

// The web side: one message at a time, as the server's message handler takes it.
class WebSide {
 public:
  // The reply to one command; the text "malformed" for a request the handler could not read.
  std::string send(std::string const& task, std::string const& req = "") {
    std::string payload = R"({"task":")" + task + R"(","id":)" + std::to_string(++id_);
    if (!req.empty()) payload += R"(,"req":)" + req;
    return WebServer::handle_command(payload + "}").value_or("malformed");
  }

  // The reply a command without further content gets.
  std::string ok(std::string const& task) const {
    return R"({"id":)" + std::to_string(id_) + R"(,"task":")" + task + R"(","success":true})";
  }

  // A plain command, its reply checked whole.
  void command(std::string const& task, std::string const& req = "") {
    std::string const reply = send(task, req);
    EXPECT_EQ(reply, ok(task));
  }

  // The test state the "update" reply reports; every reported table with six entries. -1 for a
  // reply that is not one.
  int update() {
    std::string const reply = send("update");
    rapidjson::Document doc;
    doc.Parse(reply.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("test_state") ||
        !doc["test_state"].IsInt() || !doc.HasMember("id") || !doc["id"].IsUint() ||
        doc["id"].GetUint() != id_) {
      ADD_FAILURE() << "update: " << reply;
      return -1;
    }
    int tables = 0;
    for (auto const& member : doc.GetObject()) {
      if (member.value.IsArray()) {
        ++tables;
        EXPECT_EQ(member.value.Size(), 6u) << member.name.GetString();
      }
    }
    EXPECT_EQ(tables, 22) << reply;
    return doc["test_state"].GetInt();
  }

  // Keeps the web side busy (updates, joint parameters, test modes) until `done` holds; whether
  // it came within the deadline.
  bool busyUntil(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ++round_;
      if (update() < 0) return false;
      if (round_ % 5 == 0) {
        // Pole pairs 4 to 8 with 18 slots and ratio 100 to 102.
        std::string const pp = std::to_string(4 + round_ % 5);
        std::string const ratio = std::to_string(100 + round_ % 3);
        command("setJointParam", R"({"motor_pole_pair":[)" + repeat(pp) +
                                     R"(],"stator_slots":[18,18,18,18,18,18],"joint_ratio":[)" +
                                     repeat(ratio) + "]}");
      }
      if (round_ % 7 == 0) {
        command("setTestMode", R"({"mode":)" + std::to_string(round_ % 14 == 0 ? 99 : 1) + "}");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Joint parameters none of the busy rounds sends: 6, 20, 103.
  void lastJointParams() {
    command("setJointParam",
            R"({"motor_pole_pair":[6,6,6,6,6,6],"stator_slots":[20,20,20,20,20,20],)"
            R"("joint_ratio":[103,103,103,103,103,103]})");
  }

  // The joint parameters, their reply checked whole against `tables` (the content of its "req").
  void jointParams(std::string const& tables) {
    std::string const reply = send("getJointParam");
    EXPECT_EQ(reply, jointParamsReply(tables));
  }

  // Asks for the joint parameters until they read `after`; every reply before reads `before`.
  // Whether `after` came within the deadline.
  bool jointParamsUntil(std::string const& before, std::string const& after) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string const reply = send("getJointParam");
      if (reply == jointParamsReply(after)) return true;
      if (reply != jointParamsReply(before)) {
        ADD_FAILURE() << "getJointParam: " << reply;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::string jointParamsReply(std::string const& tables) const {
    return R"({"id":)" + std::to_string(id_) + R"(,"task":"getJointParam","req":{)" + tables +
           R"(},"success":true})";
  }

  static std::string repeat(std::string const& v) {
    std::string out = v;
    for (int i = 1; i < 6; ++i) out += "," + v;
    return out;
  }

  unsigned id_ = 0;
  int round_ = 0;
};

// The joint parameters as the program starts, and those of the controller, which differ by joint.
char const kStartTables[] = R"("motor_pole_pair":[8,8,8,8,8,8],"stator_slots":[18,18,18,18,18,18],)"
                            R"("joint_ratio":[101,101,101,101,101,101])";
char const kControllerTables[] =
    R"("motor_pole_pair":[3,4,5,6,7,9],"stator_slots":[12,15,21,24,27,30],)"
    R"("joint_ratio":[81,91,111,121,131,141])";

// The speed of the first move the component commanded since the records were last cleared; 0 if
// none.
double firstMoveSpeed(sim::SimController const& sim) {
  std::vector<sim::RecordedCall> const moves = sim.callsOf("movej2");
  if (moves.empty()) return 0.0;
  // "[targets], v, a, r, block": the speed follows the target list.
  std::string const& args = moves.front().args;
  return std::stod(args.substr(args.find(']') + 2));
}

TEST(SharedState, WebCommandsBesideTheRunningCycleAreRaceFree) {
  sim::SimConfig config;
  short const pole_pairs[6] = {3, 4, 5, 6, 7, 9};
  short const slots[6] = {12, 15, 21, 24, 27, 30};
  short const ratios[6] = {81, 91, 111, 121, 131, 141};
  setMotors(config, pole_pairs, slots, ratios);
  Rig rig(config, false);
  rig.sim.setServoTaskQueries(1);
  // The controller comes only after the start, so that the cycle stores its motor data while the
  // web side reads them.
  rig.sim.stop();
  VibrationTestHandler& h = *rig.handler;
  // Joint 4 verified with orders 8, 16, 18 at phases 1.2, 3.4, 6.0 and currents 0.6, 0.9, 2.1,
  // as a finished verification leaves it, before the cycle runs.
  unsigned const orders[3] = {8, 16, 18};
  double const phases[3] = {1.2, 3.4, 6.0};
  double const currents[3] = {0.6, 0.9, 2.1};
  int32_t const words[3] = {12551, 35215, 62353};
  unsigned* const feat[3] = {h.first_feat_order, h.second_feat_order, h.third_feat_order};
  double* const phase[3] = {h.first_optimum_phase, h.second_optimum_phase, h.third_optimum_phase};
  double* const current[3] = {h.first_optimum_current, h.second_optimum_current,
                              h.third_optimum_current};
  unsigned* const word[3] = {h.first_servo_param, h.second_servo_param, h.third_servo_param};
  for (int x = 0; x < 3; ++x) {
    feat[x][4] = orders[x];
    phase[x][4] = phases[x];
    current[x][4] = currents[x];
    word[x][4] = static_cast<unsigned>(words[x]);
  }
  h.verified[4] = true;

  auto* activity = new RTT::Activity(ORO_SCHED_RT, 99, 0.004, nullptr, "Activity");
  ASSERT_TRUE(h.setActivity(activity));  // replaces the slave activity
  ASSERT_TRUE(h.configure());
  ASSERT_TRUE(h.start());
  testing::internal::CaptureStdout();

  // The exchange ends at its first step the cycle did not follow; the component stops either way.
  auto exchange = [&] {
    WebSide web;
    // The defaults until the cycle has connected and stored the controller's motor data.
    web.jointParams(kStartTables);
    rig.restartController();
    ASSERT_TRUE(web.jointParamsUntil(kStartTables, kControllerTables))
        << "the controller's motor data not stored";

    // Activation: the cycle writes joint 4's words to the drive, then to the file.
    auto drive = [&](int32_t const(&want)[3]) {
      return rig.sim.activeServoParam(4, 43) == want[0] &&
             rig.sim.activeServoParam(4, 45) == want[1] &&
             rig.sim.activeServoParam(4, 26) == want[2];
    };
    auto file = [&](int32_t const(&want)[3]) {
      auto const params = rig.sim.fileParams();
      char const* const names[3] = {"VB_PARAM_1", "VB_PARAM_2", "VB_PARAM_3"};
      int const ids[3] = {43, 45, 26};
      for (int x = 0; x < 3; ++x) {
        auto const it = params.find(sim::FileParamKey{4, ids[x], names[x]});
        if (it == params.end() || it->second != want[x]) return false;
      }
      return true;
    };
    int32_t const zeros[3] = {0, 0, 0};
    // An activation applies the words twice, the file written between the two, and is taken in
    // the cycle that sees the second apply finished: a few cycles after it was asked for.
    auto applies = [&](int32_t word) {
      int n = 0;
      for (sim::ServoApply const& a : rig.sim.servoApplies()) {
        if (a.joint == 4 && a.param_id == 43 && a.value == word) ++n;
      }
      return n;
    };
    web.command("activateIDResult", R"({"num":4})");
    ASSERT_TRUE(web.busyUntil([&] {
      return drive(words) && file(words) && applies(words[0]) == 2;
    })) << "joint 4 not activated";
    std::uint64_t const applied_at = activity->figures().cycles;
    ASSERT_TRUE(web.busyUntil([&] { return activity->figures().cycles >= applied_at + 25; }));
    // Deactivation: zeros to the drive and the file.
    web.command("deactivateIDResult", R"({"num":4})");
    ASSERT_TRUE(web.busyUntil([&] { return drive(zeros) && file(zeros); }))
        << "joint 4 not deactivated";

    // Twice a test started and stopped, in high-speed mode and then not: the update reports it
    // running, its first move goes at 2 and then at 0.5 deg/s, and it is idle again.
    struct Run {
      char const* high_speed;
      double first_speed;  // rad/s
    };
    Run const runs[2] = {{"true", 0.03490658503988659}, {"false", 0.008726646259971648}};
    for (Run const& run : runs) {
      SCOPED_TRACE(std::string("high speed ") + run.high_speed);
      web.command("setHighSpeedMode", std::string(R"({"high_speed":)") + run.high_speed + "}");
      rig.sim.clearCalls();
      web.command("startTest");
      ASSERT_TRUE(web.busyUntil([&] { return web.update() == 1; })) << "not started";
      ASSERT_TRUE(web.busyUntil([&] { return firstMoveSpeed(rig.sim) != 0.0; })) << "no move";
      EXPECT_EQ(firstMoveSpeed(rig.sim), run.first_speed);
      web.command("stopTest");
      ASSERT_TRUE(web.busyUntil([&] { return web.update() == 0; })) << "not stopped";
    }

    // The test's reset cleared the verification: a request now is set back by the cycle.
    web.command("activateIDResult", R"({"num":4})");
    ASSERT_TRUE(web.busyUntil([&] { return !G::vb_activate_param[4].load(); }));

    web.lastJointParams();
    ASSERT_TRUE(web.busyUntil([&] { return activity->figures().cycles >= 400; }));
    web.lastJointParams();
    web.jointParams(R"("motor_pole_pair":[6,6,6,6,6,6],"stator_slots":[20,20,20,20,20,20],)"
                    R"("joint_ratio":[103,103,103,103,103,103])");
    // Two cycles at least after the last change, so that the cycle has copied it in.
    std::uint64_t const changed_at = activity->figures().cycles;
    EXPECT_TRUE(waitFor([&] { return activity->figures().cycles >= changed_at + 2; }, 60));
  };
  exchange();
  std::string const out = testing::internal::GetCapturedStdout();
  if (HasFailure()) std::fputs(out.c_str(), stdout);  // the failures were printed into it
  ASSERT_TRUE(h.stop());
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_FALSE(h.activated[4]);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(h.axis_ratio[j], 103) << j;
    EXPECT_EQ(h.feat_freq_order[j][0], 6u) << j;
    EXPECT_EQ(h.feat_freq_order[j][1], 12u) << j;
    EXPECT_EQ(h.feat_freq_order[j][2], 20u) << j;
  }
}

}  // namespace
}  // namespace vb::test
