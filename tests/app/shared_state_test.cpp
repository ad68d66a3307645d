// The exchange through the shared state while the component runs on its real periodic activity:
// the test plays the web thread, sending real JSON text messages through the command handler the
// web server runs for each one. Meant for the ThreadSanitizer build, where any data race between
// the two fails the test; in every build the cycle must act on each command.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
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

 private:
  static std::string repeat(std::string const& v) {
    std::string out = v;
    for (int i = 1; i < 6; ++i) out += "," + v;
    return out;
  }

  unsigned id_ = 0;
  int round_ = 0;
};

TEST(SharedState, WebCommandsBesideTheRunningCycleAreRaceFree) {
  Rig rig(sim::SimConfig(), false);
  rig.sim.setServoTaskQueries(1);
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
    // Activation: the cycle writes joint 4's words to the drive.
    web.command("activateIDResult", R"({"num":4})");
    ASSERT_TRUE(web.busyUntil([&] {
      return rig.sim.activeServoParam(4, 43) == words[0] &&
             rig.sim.activeServoParam(4, 45) == words[1] &&
             rig.sim.activeServoParam(4, 26) == words[2];
    })) << "joint 4 not activated";

    // Twice a test started and stopped: the update reports it running, then idle again.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      web.command("startTest");
      ASSERT_TRUE(web.busyUntil([&] { return web.update() == 1; })) << "not started";
      web.command("stopTest");
      ASSERT_TRUE(web.busyUntil([&] { return web.update() == 0; })) << "not stopped";
    }

    // The test's reset cleared the verification: a request now is set back by the cycle.
    web.command("activateIDResult", R"({"num":4})");
    ASSERT_TRUE(web.busyUntil([&] { return !G::vb_activate_param[4].load(); }));

    web.lastJointParams();
    ASSERT_TRUE(web.busyUntil([&] { return activity->figures().cycles >= 400; }));
    web.lastJointParams();
    // Two cycles at least after the last change, so that the cycle has copied it in.
    std::uint64_t const changed_at = activity->figures().cycles;
    EXPECT_TRUE(waitFor([&] { return activity->figures().cycles >= changed_at + 2; }, 60));
  };
  exchange();
  testing::internal::GetCapturedStdout();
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
