// The JSON command protocol over a real websocket connection, with the server's standard output
// captured.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Global.h"
#include "OriginRule.h"
#include "WsClient.h"
#include "process.h"
#include "web_test_util.h"

namespace gv = vb::GlobalValue;
using vb::tools::WsClient;
using vb::webtest::RunningServer;
using vb::webtest::StdoutCapture;

namespace {

// Printed for any payload that is not one JSON object with a string task. The server sends no
// reply to such a payload.
const char* const kMalformed = "on_message recv a error format message\n\n";
// The lists of setJointParam and getJointParam, and why setJointParam refuses each.
const char* const kJointParamKeys[3] = {"motor_pole_pair", "stator_slots", "joint_ratio"};
// This list is index-aligned with kJointParamKeys, so kJointParamErrors[t] is the refusal for list
// t. The cases expect the error of the first list, in key order, that fails.
const char* const kJointParamErrors[3] = {
    "motor_pole_pair must be an array of at least six integers in 0..32767",
    "stator_slots must be an array of at least six integers in 0..32767",
    "joint_ratio must be an array of at least six integers in 0..32767"};

// Each case gets its own server on a free port, an output capture begun before that server starts,
// and one connected client.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global tables outlive any server, so they are restored first. Otherwise a mode or joint
    // parameter set by an earlier case would carry into this one.
    vb::GlobalValue::restoreStartValues();
    capture_ = std::make_unique<StdoutCapture>();
    running_ = std::make_unique<RunningServer>();
    ASSERT_NE(running_->port, 0);
    // The server's start line names port 0 while running_->port holds the port actually bound.
    // Nothing may be printed before that line.
    EXPECT_EQ(capture_->take_until("webserver start listen:0\n"), "");
    std::string error;
    ASSERT_TRUE(client_.connect("127.0.0.1", running_->port, 10, &error)) << error;
  }
  void TearDown() override {
    // Teardown reverses setup: the client disconnects, the server stops while its output is still
    // being captured, and only then does the capture end.
    client_.close();
    running_.reset();
    capture_.reset();
  }

  // Uses EXPECT rather than ASSERT, so a missing reply fails the case but the caller's comparison
  // with the empty result still runs.
  std::string request(const std::string& text) {
    std::string reply;
    EXPECT_TRUE(client_.request(text, &reply, 10)) << "no reply to " << text;
    return reply;
  }

  // Sends a setTestMode with a unique id and returns what was printed before its "reply:" line:
  // everything the preceding requests printed. Its own reply proves the earlier ones were
  // handled, since one connection's messages are handled in order.
  std::string printed_before_fence() {
    // Fence ids count up from 1001, above every id the cases use, so a fence reply cannot be taken
    // for a case's reply. The fence sets mode 0, which callers may need to undo.
    const std::string id = std::to_string(++fence_);
    const std::string fence_reply = "{\"id\":" + id + ",\"task\":\"setTestMode\",\"success\":true}";
    EXPECT_EQ(request("{\"task\":\"setTestMode\",\"id\":" + id + ",\"req\":{\"mode\":0}}"),
              fence_reply);
    // take_until returns, and consumes, everything printed before the fence's reply line. If that
    // line never appears, the sentinel text makes the comparison fail with a readable message.
    return capture_->take_until("reply: " + fence_reply + "\n").value_or("<no fence line>");
  }

  std::unique_ptr<StdoutCapture> capture_;
  std::unique_ptr<RunningServer> running_;
  WsClient client_;
  // Base for the fence ids; each fence increments it before use.
  unsigned fence_ = 1000;
};

// Reads one joint's activation flag. The cases call it only after the reply has arrived, when the
// request has been handled.
bool activation(int joint) { return gv::vb_activate_param[joint].load(); }

// One row of the edge-case table. The payload is sent unchanged. The reply is either the exact
// expected text, or nothing when no answer may come. The printed text is exactly what the request
// puts on standard output, and check, when set, inspects the globals afterwards.
struct Case {
  const char* name;
  std::string payload;
  std::optional<std::string> reply;  // nothing: the server must not answer
  std::string printed;
  std::function<void()> check;
};

// Builds the exact refusal text; the field order id, task, success, error is part of the
// comparison.
std::string refusal(const std::string& id, const std::string& task, const std::string& error) {
  return "{\"id\":" + id + ",\"task\":\"" + task + "\",\"success\":false,\"error\":\"" + error +
         "\"}";
}

// Only the pole-pair list varies and the other two lists are valid, so any refusal must name
// motor_pole_pair.
std::string joint_params(const std::string& pole_pairs) {
  return "{\"task\":\"setJointParam\",\"id\":9,\"req\":{\"motor_pole_pair\":" + pole_pairs +
         ",\"stator_slots\":[18,18,18,18,18,18],\"joint_ratio\":[101,101,101,101,101,101]}}";
}

// All cases run in order against one server and one set of tables. The refusals expect mode 3
// because the loop stores 3 after every fence.
TEST_F(ProtocolTest, EdgeCasesAndRefusals) {
  // Mode accepts 0..5 or 99 and cuts fractions, so 99.7 becomes 99. num accepts only integers 0..5
  // and refuses even 0.0. Only setTestMode echoes its reply line on standard output, so its
  // refusals print two lines where the other commands print one.
  const std::string mode_error = "mode must be 0..5 or 99";
  const std::string num_error = "num must be an integer in 0..5";
  const std::string pp_error = kJointParamErrors[0];
  // Ids are taken as 32-bit unsigned: -1 returns as 4294967295, and 4294967301 returns as 5
  // (4294967301 − 2^32). A missing or fractional id becomes 0. high_speed must be a boolean to be
  // true, so 1 sets it false. An unknown or wrong-case task gets an empty reply. Text after a NUL
  // byte is ignored, while other trailing text or a comment makes the message malformed.
  const std::vector<Case> cases = {
      {"id 7", R"({"task":"startTest","id":7})", R"({"id":7,"task":"startTest","success":true})",
       "", [] { EXPECT_EQ(gv::vb_test_cmd.load(), 1); }},
      {"id -1", R"({"task":"stopTest","id":-1})",
       R"({"id":4294967295,"task":"stopTest","success":true})", "",
       [] { EXPECT_EQ(gv::vb_test_cmd.load(), 0); }},
      {"id 4294967301", R"({"task":"startTest","id":4294967301})",
       R"({"id":5,"task":"startTest","success":true})", "", nullptr},
      {"id absent", R"({"task":"stopTest"})", R"({"id":0,"task":"stopTest","success":true})", "",
       nullptr},
      {"id not an integer", R"({"task":"stopTest","id":7.5})",
       R"({"id":0,"task":"stopTest","success":true})", "", nullptr},
      {"mode 99.7", R"({"task":"setTestMode","req":{"mode":99.7}})",
       R"({"id":0,"task":"setTestMode","success":true})",
       "reply: {\"id\":0,\"task\":\"setTestMode\",\"success\":true}\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 99); }},
      {"mode 3", R"({"task":"setTestMode","id":2,"req":{"mode":3}})",
       R"({"id":2,"task":"setTestMode","success":true})",
       "reply: {\"id\":2,\"task\":\"setTestMode\",\"success\":true}\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"high_speed true", R"({"task":"setHighSpeedMode","req":{"high_speed":true}})",
       R"({"id":0,"task":"setHighSpeedMode","success":true})", "set high speed: 1\n",
       [] { EXPECT_TRUE(gv::vb_high_speed_mode.load()); }},
      {"high_speed 1", R"({"task":"setHighSpeedMode","req":{"high_speed":1}})",
       R"({"id":0,"task":"setHighSpeedMode","success":true})", "set high speed: 0\n",
       [] { EXPECT_FALSE(gv::vb_high_speed_mode.load()); }},
      {"wrong case", R"({"task":"Update"})", "", "invalid ui command\n", nullptr},
      {"NUL byte then text", std::string(R"({"task":"startTest","id":8})") + '\0' + "garbage",
       R"({"id":8,"task":"startTest","success":true})", "", nullptr},
      {"trailing text", R"({"task":"startTest","id":9} x)", std::nullopt, kMalformed, nullptr},
      {"array", "[1,2]", std::nullopt, kMalformed, nullptr},
      {"number", "5", std::nullopt, kMalformed, nullptr},
      {"empty object", "{}", std::nullopt, kMalformed, nullptr},
      {"no task", R"({"id":3})", std::nullopt, kMalformed, nullptr},
      {"empty payload", "", std::nullopt, kMalformed, nullptr},
      {"task not a string", R"({"task":5})", std::nullopt, kMalformed, nullptr},
      {"comment", R"({"task":"startTest"/*x*/})", std::nullopt, kMalformed, nullptr},
      {"activate 2", R"({"task":"activateIDResult","req":{"num":2}})",
       R"({"id":0,"task":"activateIDResult","success":true})", "activateIDResult: 2\n",
       [] { EXPECT_TRUE(activation(2)); }},
      {"activate without req", R"({"task":"activateIDResult","id":1})",
       R"({"id":1,"task":"activateIDResult","success":true})", "activateIDResult: 0\n",
       [] { EXPECT_TRUE(activation(0)); }},
      {"deactivate 2", R"({"task":"deactivateIDResult","req":{"num":2}})",
       R"({"id":0,"task":"deactivateIDResult","success":true})", "deactivateIDResult: 2\n",
       [] { EXPECT_FALSE(activation(2)); }},
      // Refusals: nothing changes, the reply says why and so does standard output.
      {"mode 6", R"({"task":"setTestMode","id":4,"req":{"mode":6}})",
       refusal("4", "setTestMode", mode_error),
       "setTestMode refused: " + mode_error +
           "\nreply: " + refusal("4", "setTestMode", mode_error) + "\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"mode -1", R"({"task":"setTestMode","id":4,"req":{"mode":-1}})",
       refusal("4", "setTestMode", mode_error),
       "setTestMode refused: " + mode_error +
           "\nreply: " + refusal("4", "setTestMode", mode_error) + "\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"mode 1e300", R"({"task":"setTestMode","id":4,"req":{"mode":1e300}})",
       refusal("4", "setTestMode", mode_error),
       "setTestMode refused: " + mode_error +
           "\nreply: " + refusal("4", "setTestMode", mode_error) + "\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"mode a string", R"({"task":"setTestMode","id":4,"req":{"mode":"3"}})",
       refusal("4", "setTestMode", "mode must be a number"),
       "setTestMode refused: mode must be a number\nreply: " +
           refusal("4", "setTestMode", "mode must be a number") + "\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"req an array", R"({"task":"setTestMode","id":4,"req":[1]})",
       refusal("4", "setTestMode", "req is not an object"),
       "setTestMode refused: req is not an object\nreply: " +
           refusal("4", "setTestMode", "req is not an object") + "\n",
       [] { EXPECT_EQ(gv::vb_test_mode.load(), 3); }},
      {"num 6", R"({"task":"activateIDResult","id":5,"req":{"num":6}})",
       refusal("5", "activateIDResult", num_error), "activateIDResult refused: " + num_error + "\n",
       nullptr},
      {"num -1", R"({"task":"deactivateIDResult","id":5,"req":{"num":-1}})",
       refusal("5", "deactivateIDResult", num_error),
       "deactivateIDResult refused: " + num_error + "\n", nullptr},
      {"num 0.0", R"({"task":"deactivateIDResult","id":5,"req":{"num":0.0}})",
       refusal("5", "deactivateIDResult", num_error),
       "deactivateIDResult refused: " + num_error + "\n", [] { EXPECT_TRUE(activation(0)); }},
      {"high_speed req a string", R"({"task":"setHighSpeedMode","id":6,"req":"on"})",
       refusal("6", "setHighSpeedMode", "req is not an object"),
       "setHighSpeedMode refused: req is not an object\n", nullptr},
      {"joint params short", joint_params("[4,4,4,4,4]"), refusal("9", "setJointParam", pp_error),
       "setJointParam refused: " + pp_error + "\n", nullptr},
      {"joint params 40000", joint_params("[4,4,4,4,4,40000]"),
       refusal("9", "setJointParam", pp_error), "setJointParam refused: " + pp_error + "\n",
       nullptr},
      {"joint params negative", joint_params("[4,4,4,4,4,-1]"),
       refusal("9", "setJointParam", pp_error), "setJointParam refused: " + pp_error + "\n",
       nullptr},
      {"joint params fraction", joint_params("[4,4,4,4,4,4.5]"),
       refusal("9", "setJointParam", pp_error), "setJointParam refused: " + pp_error + "\n",
       nullptr},
      {"joint params missing", R"({"task":"setJointParam","id":9,"req":{"stator_slots":[1]}})",
       refusal("9", "setJointParam", pp_error), "setJointParam refused: " + pp_error + "\n",
       nullptr},
      {"joint ratio missing",
       R"({"task":"setJointParam","id":9,"req":{"motor_pole_pair":[1,1,1,1,1,1],"stator_slots":[1,1,1,1,1,1]}})",
       refusal("9", "setJointParam", kJointParamErrors[2]),
       std::string("setJointParam refused: ") + kJointParamErrors[2] + "\n", nullptr},
  };

  // Each case is sent raw and its reply read with next, not request. A case without a reply
  // therefore consumes nothing, and the fence reply stays next in line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_.send(c.payload));
    if (c.reply) {
      std::string reply;
      ASSERT_TRUE(client_.next(&reply, 10));
      EXPECT_EQ(reply, *c.reply);
      // check runs only after the reply has arrived, so the handler's changes to the globals are
      // already made.
      if (c.check) c.check();
    }
    // For a request without reply, the fence's reply is the next message.
    EXPECT_EQ(printed_before_fence(), c.printed);
    gv::vb_test_mode.store(3);  // the fence selected joint 0
  }
  // A refused setJointParam changed nothing.
  std::lock_guard<std::mutex> lock(gv::table_mutex);
  // After every refused setJointParam, the pole pairs must still hold the start value of 8 for all
  // six joints.
  EXPECT_EQ(gv::robot_motor_pole_pair, std::vector<short>(6, 8));
}

// With the start values restored, the reply must match the defaults exactly, and reading
// parameters prints nothing.
TEST_F(ProtocolTest, GetJointParamDefaultsByteForByte) {
  EXPECT_EQ(request(R"({"task":"getJointParam","id":7})"),
            R"({"id":7,"task":"getJointParam","req":{"motor_pole_pair":[8,8,8,8,8,8],)"
            R"("stator_slots":[18,18,18,18,18,18],"joint_ratio":[101,101,101,101,101,101]},)"
            R"("success":true})");
  EXPECT_EQ(printed_before_fence(), "");
}

TEST_F(ProtocolTest, SetJointParamStoresReportsAndReadsBack) {
  // The seventh pole pair (100) is accepted but dropped: only the first six entries of each list
  // are stored, printed and read back.
  const std::string reply =
      request(R"({"task":"setJointParam","id":11,"req":{"motor_pole_pair":[4,5,6,7,8,9,100],)"
              R"("stator_slots":[12,13,14,15,16,17],"joint_ratio":[100,121,80,101,50,32767]}})");
  EXPECT_EQ(reply, R"({"id":11,"task":"setJointParam","success":true})");
  // Each feat freq order row holds a joint's pole pairs, twice its pole pairs, and its stator
  // slots. For the last joint that is 9, 18, 17.
  EXPECT_EQ(printed_before_fence(),
            "set joint param: \n"
            "motor_pole_pair: 4 5 6 7 8 9 \n"
            "stator_slots: 12 13 14 15 16 17 \n"
            "joint_ratio: 100 121 80 101 50 32767 \n"
            "feat freq order: \n"
            "4 8 12\n5 10 13\n6 12 14\n7 14 15\n8 16 16\n9 18 17\n");
  {
    std::lock_guard<std::mutex> lock(gv::table_mutex);
    EXPECT_EQ(gv::robot_axis_ratio, (std::vector<short>{100, 121, 80, 101, 50, 32767}));
    EXPECT_EQ(gv::vb_feat_freq_order[5][0], 9u);
    EXPECT_EQ(gv::vb_feat_freq_order[5][1], 18u);
    EXPECT_EQ(gv::vb_feat_freq_order[5][2], 17u);
  }
  EXPECT_EQ(request(R"({"task":"getJointParam","id":12})"),
            R"({"id":12,"task":"getJointParam","req":{"motor_pole_pair":[4,5,6,7,8,9],)"
            R"("stator_slots":[12,13,14,15,16,17],"joint_ratio":[100,121,80,101,50,32767]},)"
            R"("success":true})");
}

TEST_F(ProtocolTest, GetJointParamSendsNegativeValuesAsUnsigned) {
  // Only the controller's configuration can store such a value; the UI has always read it so.
  {
    std::lock_guard<std::mutex> lock(gv::table_mutex);
    // A short of -2 is written as a 32-bit unsigned value, so it reads back as 2^32 − 2 =
    // 4294967294.
    gv::robot_stator_slots[1] = -2;
  }
  const std::string reply = request(R"({"task":"getJointParam"})");
  EXPECT_NE(reply.find(R"("stator_slots":[18,4294967294,18,18,18,18])"), std::string::npos)
      << reply;
}

using JointLists = std::array<std::array<int, 6>, 3>;  // pole pairs, stator slots, axis ratio

// Builds a setJointParam request with id 31 whose three lists follow kJointParamKeys order, six
// values each.
std::string set_joint_params(const JointLists& lists) {
  std::string text = R"({"task":"setJointParam","id":31,"req":{)";
  for (int t = 0; t < 3; ++t) {
    text += std::string(t ? "," : "") + "\"" + kJointParamKeys[t] + "\":[";
    for (int j = 0; j < 6; ++j) text += (j ? "," : "") + std::to_string(lists[t][j]);
    text += "]";
  }
  return text + "}}";
}

// Each edge sets one joint of one list. 32767 and 0 are the accepted ends of the range; 32768 and
// −1 are the first refused values just outside it. Each list is probed at different joints.
TEST_F(ProtocolTest, JointParamsAreTakenFrom0To32767AndNoFurther) {
  const JointLists before = {
      {{4, 5, 6, 7, 9, 10}, {12, 13, 14, 15, 16, 17}, {100, 81, 121, 60, 50, 51}}};
  struct Edge {
    int list;  // index into kJointParamKeys
    int joint;
    int value;
    bool taken;
  };
  const Edge edges[] = {
      {0, 0, 32767, true}, {0, 0, 32768, false}, {0, 2, 0, true}, {0, 2, -1, false},
      {1, 3, 32767, true}, {1, 3, 32768, false}, {1, 1, 0, true}, {1, 1, -1, false},
      {2, 5, 32767, true}, {2, 5, 32768, false}, {2, 4, 0, true}, {2, 4, -1, false},
  };
  const char* const* keys = kJointParamKeys;
  for (const Edge& e : edges) {
    SCOPED_TRACE(std::string(keys[e.list]) + "[" + std::to_string(e.joint) +
                 "] = " + std::to_string(e.value));
    // Each case starts from the same lists, all of whose values differ.
    ASSERT_EQ(request(set_joint_params(before)),
              R"({"id":31,"task":"setJointParam","success":true})");
    // This fence drains the output of the reset request, so the next fence sees only what the edge
    // request printed.
    printed_before_fence();

    JointLists sent = before;
    sent[e.list][e.joint] = e.value;
    const std::string reply = request(set_joint_params(sent));
    // A refused request must leave every list as it was before, not just the edited one, in the
    // tables, the feature orders and the read-back alike.
    const JointLists& kept = e.taken ? sent : before;
    if (e.taken) {
      EXPECT_EQ(reply, R"({"id":31,"task":"setJointParam","success":true})");
      const std::string printed = printed_before_fence();
      for (int t = 0; t < 3; ++t) {
        std::string line = std::string(keys[t]) + ": ";
        for (int v : sent[t]) line += std::to_string(v) + " ";
        // Only these three lines are checked in the printed text. The feature orders that follow
        // them are checked through the table below.
        EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << " not in " << printed;
      }
    } else {
      const char* error = kJointParamErrors[e.list];
      EXPECT_EQ(reply, refusal("31", "setJointParam", error));
      EXPECT_EQ(printed_before_fence(), std::string("setJointParam refused: ") + error + "\n");
    }
    {
      std::lock_guard<std::mutex> lock(gv::table_mutex);
      const std::vector<short>* stored[3] = {&gv::robot_motor_pole_pair, &gv::robot_stator_slots,
                                             &gv::robot_axis_ratio};
      for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(*stored[t], std::vector<short>(kept[t].begin(), kept[t].end())) << keys[t];
      }
      for (int j = 0; j < 6; ++j) {
        // The feature orders are derived from the kept lists. For joint j they are pole pairs,
        // twice the pole pairs, then stator slots; after a refusal they must still come from
        // before.
        EXPECT_EQ(gv::vb_feat_freq_order[j][0], static_cast<unsigned>(kept[0][j])) << j;
        EXPECT_EQ(gv::vb_feat_freq_order[j][1], static_cast<unsigned>(2 * kept[0][j])) << j;
        EXPECT_EQ(gv::vb_feat_freq_order[j][2], static_cast<unsigned>(kept[1][j])) << j;
      }
    }

    // The values are read back through getJointParam and parsed, so each stored value must come
    // out as an unsigned JSON integer equal to the kept one.
    const std::string read = request(R"({"task":"getJointParam"})");
    rapidjson::Document d;
    d.Parse(read.c_str());
    ASSERT_FALSE(d.HasParseError()) << read;
    ASSERT_TRUE(d.IsObject() && d.HasMember("req") && d["req"].IsObject()) << read;
    for (int t = 0; t < 3; ++t) {
      ASSERT_TRUE(d["req"].HasMember(keys[t])) << read;
      const rapidjson::Value& list = d["req"][keys[t]];
      ASSERT_TRUE(list.IsArray() && list.Size() == 6u) << read;
      for (int j = 0; j < 6; ++j) {
        ASSERT_TRUE(list[j].IsUint()) << read;
        EXPECT_EQ(list[j].GetUint(), static_cast<unsigned>(kept[t][j])) << keys[t] << " " << j;
      }
    }
  }
}

// How a column's entries are written: as doubles, as integers, or integers written as doubles.
enum class Shape { real, integer, integer_as_real };

// Binds one update column to its table. Exactly one of reals and integers is set, chosen by shape.
struct UpdateColumn {
  const char* key;
  Shape shape;
  double* reals;       // the table of a real column
  unsigned* integers;  // the table of the others
};

// The "update" arrays in reply order, each with the table it reports.
const UpdateColumn kUpdateColumns[] = {
    {"max_vib_vel", Shape::real, gv::vb_max_vib_target_vel, nullptr},
    {"max_vib_first_freq", Shape::real, gv::vb_first_freq, nullptr},
    {"max_vib_first_order", Shape::integer, nullptr, gv::vb_first_feat_order},
    {"max_vib_first_amp", Shape::real, gv::vb_first_freq_vib_amp, nullptr},
    {"first_optimum_phase", Shape::real, gv::vb_first_optimum_phase, nullptr},
    {"first_optimum_current", Shape::real, gv::vb_first_optimum_current, nullptr},
    {"first_optimum_amp", Shape::real, gv::vb_first_optimum_amp, nullptr},
    {"first_servo_param", Shape::integer, nullptr, gv::vb_first_servo_param},
    {"max_vib_second_freq", Shape::real, gv::vb_second_freq, nullptr},
    {"max_vib_second_order", Shape::integer_as_real, nullptr, gv::vb_second_feat_order},
    {"max_vib_second_amp", Shape::real, gv::vb_second_freq_vib_amp, nullptr},
    {"second_optimum_phase", Shape::real, gv::vb_second_optimum_phase, nullptr},
    {"second_optimum_current", Shape::real, gv::vb_second_optimum_current, nullptr},
    {"second_optimum_amp", Shape::real, gv::vb_second_optimum_amp, nullptr},
    {"second_servo_param", Shape::integer, nullptr, gv::vb_second_servo_param},
    {"max_vib_third_freq", Shape::real, gv::vb_third_freq, nullptr},
    {"max_vib_third_order", Shape::integer_as_real, nullptr, gv::vb_third_feat_order},
    {"max_vib_third_amp", Shape::real, gv::vb_third_freq_vib_amp, nullptr},
    {"third_optimum_phase", Shape::real, gv::vb_third_optimum_phase, nullptr},
    {"third_optimum_current", Shape::real, gv::vb_third_optimum_current, nullptr},
    {"third_optimum_amp", Shape::real, gv::vb_third_optimum_amp, nullptr},
    {"third_servo_param", Shape::integer, nullptr, gv::vb_third_servo_param},
};

// From the restored start values every cell is zero. Integer columns are written 0, while real and
// integer_as_real columns are written 0.0. The id defaults to 0, and update has no success field.
TEST_F(ProtocolTest, UpdateOfTheInitialStateIsExact) {
  std::string expected = R"({"id":0,"task":"update","test_state":0)";
  for (const UpdateColumn& column : kUpdateColumns) {
    const char* zero = column.shape == Shape::integer ? "0" : "0.0";
    expected += std::string(",\"") + column.key + "\":[";
    for (int j = 0; j < 6; ++j) expected += std::string(j ? "," : "") + zero;
    expected += "]";
  }
  expected += "}";
  EXPECT_EQ(request(R"({"task":"update"})"), expected);
  EXPECT_EQ(printed_before_fence(), "");
}

TEST_F(ProtocolTest, UpdateReportsTheTablesInTheirForms) {
  {
    std::lock_guard<std::mutex> lock(gv::table_mutex);
    gv::vb_test_state = 2;
    gv::vb_max_vib_target_vel[0] = 1.0 / 3.0;
    gv::vb_max_vib_target_vel[1] = 2.0;
    gv::vb_max_vib_target_vel[2] = 1.23456789012;
    gv::vb_max_vib_target_vel[3] = 1e-9;
    gv::vb_first_feat_order[0] = 16;
    gv::vb_second_feat_order[0] = 16;
    gv::vb_third_feat_order[5] = 18;
    gv::vb_first_servo_param[4] = 4294967295u;
    gv::vb_first_optimum_amp[2] = std::numeric_limits<double>::quiet_NaN();
    gv::vb_third_freq[1] = std::numeric_limits<double>::infinity();
    gv::vb_first_order[0] = 77;  // measured orders are published but never reported
  }
  const std::string reply = request(R"({"task":"update","id":3})");
  const auto contains = [&](const std::string& part) {
    EXPECT_NE(reply.find(part), std::string::npos) << part << " not in " << reply;
  };
  contains(R"({"id":3,"task":"update","test_state":2,)");
  // Eight decimal places in fixed notation; the library keeps exponents for tiny values.
  contains(R"("max_vib_vel":[0.33333333,2.0,1.23456789,1e-9,0.0,0.0])");
  contains(R"("max_vib_first_order":[16,0,0,0,0,0])");
  contains(R"("max_vib_second_order":[16.0,0.0,0.0,0.0,0.0,0.0])");
  contains(R"("max_vib_third_order":[0.0,0.0,0.0,0.0,0.0,18.0])");
  contains(R"("first_servo_param":[0,0,0,0,4294967295,0])");
  contains(R"("first_optimum_amp":[0.0,0.0,null,0.0,0.0,0.0])");
  contains(R"("max_vib_third_freq":[0.0,null,0.0,0.0,0.0,0.0])");
  // The measured order 77 must not appear anywhere in the reply.
  EXPECT_EQ(reply.find("77"), std::string::npos);
  EXPECT_EQ(reply.find("success"), std::string::npos);

  rapidjson::Document d;
  d.Parse(reply.c_str());
  ASSERT_FALSE(d.HasParseError()) << reply;
  ASSERT_TRUE(d.IsObject());
  ASSERT_EQ(d.MemberCount(), 25u);  // id, task, then test_state and 22 arrays
  // Member order is part of the reply format: id, task, test_state, then the columns in table
  // order.
  auto it = d.MemberBegin();
  EXPECT_STREQ((it++)->name.GetString(), "id");
  EXPECT_STREQ((it++)->name.GetString(), "task");
  EXPECT_STREQ((it++)->name.GetString(), "test_state");
  for (const UpdateColumn& column : kUpdateColumns) {
    ASSERT_STREQ(it->name.GetString(), column.key);
    ASSERT_TRUE(it->value.IsArray());
    EXPECT_EQ(it->value.Size(), 6u) << column.key;
    ++it;
  }
}

// The value of column c at joint j: no two cells share one, so a column that shows another
// table, or another joint of its own, is seen. The reals carry a fraction; the integers sent as
// integers lie above 2^31, where a signed write would show them negative.
double update_cell(std::size_t c, int j) {
  // Worked examples: real column 0 at joint 2 gives 1002.25, integer_as_real column 9 at joint 2
  // gives 10002, and integer column 2 at joint 0 gives 2147483648 + 3000 = 2147486648.
  const double cell = 1000.0 * static_cast<double>(c + 1) + j;
  switch (kUpdateColumns[c].shape) {
    case Shape::real:
      return cell + 0.25;
    case Shape::integer_as_real:
      return cell;
    case Shape::integer:
      return 2147483648.0 + cell;
  }
  return 0;
}

TEST_F(ProtocolTest, UpdateShowsEachTableInItsOwnColumn) {
  // Holds every value stored, so the size check below proves that no two cells share a value,
  // including the unreported measured orders.
  std::set<double> distinct;
  {
    std::lock_guard<std::mutex> lock(gv::table_mutex);
    gv::vb_test_state = 1;
    for (std::size_t c = 0; c < std::size(kUpdateColumns); ++c) {
      for (int j = 0; j < 6; ++j) {
        const double v = update_cell(c, j);
        distinct.insert(v);
        if (kUpdateColumns[c].shape == Shape::real) {
          kUpdateColumns[c].reals[j] = v;
        } else {
          // Every integer cell fits in unsigned: the largest is 2147483648 + 22005, which is below
          // 2^32.
          kUpdateColumns[c].integers[j] = static_cast<unsigned>(v);
        }
      }
    }
    // Published but never reported: values of their own too, so showing one is seen.
    unsigned* measured[] = {gv::vb_first_order, gv::vb_second_order, gv::vb_third_order};
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 6; ++j) {
        // 900000 + 10k + j lies above every real cell (at most 22005.25) and below every integer
        // cell (above 2^31), so a reported measured order could match no expected cell.
        measured[k][j] = 900000u + 10u * k + j;
        distinct.insert(measured[k][j]);
      }
    }
  }
  // 22 columns and 3 measured tables, six joints each, give 132 + 18 = 150 distinct values.
  ASSERT_EQ(distinct.size(), 22u * 6u + 3u * 6u);

  const std::string reply = request(R"({"task":"update","id":21})");
  rapidjson::Document d;
  d.Parse(reply.c_str());
  ASSERT_FALSE(d.HasParseError()) << reply;
  ASSERT_TRUE(d.IsObject()) << reply;
  ASSERT_EQ(d.MemberCount(), 25u) << reply;
  auto it = d.MemberBegin();
  EXPECT_STREQ(it->name.GetString(), "id");
  // The iterator advances only after the value is read, so each name and value come from the same
  // member.
  EXPECT_EQ((it++)->value.GetUint(), 21u);
  EXPECT_STREQ(it->name.GetString(), "task");
  EXPECT_STREQ((it++)->value.GetString(), "update");
  EXPECT_STREQ(it->name.GetString(), "test_state");
  ASSERT_TRUE(it->value.IsInt());
  EXPECT_EQ((it++)->value.GetInt(), 1);
  for (std::size_t c = 0; c < std::size(kUpdateColumns); ++c, ++it) {
    const UpdateColumn& column = kUpdateColumns[c];
    SCOPED_TRACE(column.key);
    ASSERT_STREQ(it->name.GetString(), column.key);
    ASSERT_TRUE(it->value.IsArray());
    ASSERT_EQ(it->value.Size(), 6u);
    for (int j = 0; j < 6; ++j) {
      const rapidjson::Value& entry = it->value[j];
      const double expected = update_cell(c, j);
      // Integer columns must parse as unsigned, which fails if a value above 2^31 is written
      // signed. The other two shapes must parse as doubles, so they need a decimal point.
      if (column.shape == Shape::integer) {
        ASSERT_TRUE(entry.IsUint()) << "joint " << j << ": not an unsigned integer";
        EXPECT_EQ(entry.GetUint(), static_cast<unsigned>(expected)) << "joint " << j;
      } else {
        ASSERT_TRUE(entry.IsDouble()) << "joint " << j << ": not written as a double";
        // Exact equality holds because every expected value is a whole number or ends in .25, and
        // both are written exactly within eight decimals.
        EXPECT_EQ(entry.GetDouble(), expected) << "joint " << j;
      }
    }
  }
}

// Besides the fence's reply line, these four commands must print nothing. Closing the client must
// then produce the close handler line.
TEST_F(ProtocolTest, CommandsPrintNothingElseAndCloseIsReported) {
  request(R"({"task":"update"})");
  request(R"({"task":"getJointParam"})");
  request(R"({"task":"startTest"})");
  request(R"({"task":"stopTest"})");
  EXPECT_EQ(printed_before_fence(), "");
  client_.close();
  EXPECT_TRUE(capture_->wait_for("Close handler\n"));
}

TEST(OriginCheck, LetsInOnlyTheOperatorsOwnPages) {
  // The machine's names as OriginRule::own_names gives them: host, mDNS and resolver names.
  const vb::OriginRule rule({"http://ui.example:8080", "null"},
                            {"Robot-7", "Robot-7.local", "robot-7.lab.example."});
  // The "*" origin list must admit every row below, whatever the host.
  const vb::OriginRule any({"*"}, {"robot-7"});
  struct Row {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Row rows[] = {
      {"", "127.0.0.1:11666", true},  // no Origin: a non-browser client
      {"", "", true},
      {"http://127.0.0.1:11666", "127.0.0.1:11666", true},
      {"http://LOCALHOST:11666", "localhost:11666", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      // the same machine named the same way, any port
      {"http://127.0.0.1:8000", "127.0.0.1:11666", true},
      {"http://192.168.1.20:8080", "192.168.1.20:11666", true},
      {"https://192.168.1.20", "192.168.1.20:11666", true},
      {"http://[fe80::1]", "[FE80::1]:11666", true},
      {"http://robot-7:3000", "ROBOT-7:11666", true},
      {"http://localhost:3000", "localhost:11666", true},
      // the machine's own names, any case, with or without the trailing dot
      {"http://robot-7.local:11666", "robot-7.local:11666", true},
      {"http://ROBOT-7.LOCAL.", "Robot-7.local.:11666", true},
      {"http://robot-7.local", "robot-7.local.:11666", true},
      {"http://robot-7.lab.example:11666", "robot-7.lab.example:11666", true},
      {"https://robot-7.lab.example.", "ROBOT-7.LAB.EXAMPLE:11666", true},
      {"http://robot-7.", "robot-7:11666", true},
      // loopback on both sides, whatever the spelling
      {"http://localhost:11666", "127.0.0.1:11666", true},
      {"http://127.0.0.1:11666", "localhost:11666", true},
      {"http://127.8.9.10:1", "[::1]:11666", true},
      {"http://[::1]", "localhost", true},
      {"http://[::ffff:127.0.0.1]", "127.0.0.1:11666", true},
      // listed origins, exactly
      {"http://ui.example:8080", "127.0.0.1:11666", true},
      {"http://ui.example:8080", "robot.example", true},
      {"null", "127.0.0.1:11666", true},
      {"http://ui.example:8081", "127.0.0.1:11666", false},
      {"http://ui.example", "127.0.0.1:11666", false},
      {"https://ui.example:8080", "127.0.0.1:11666", false},
      // a name that only DNS ties to this machine, as in DNS rebinding
      {"http://evil.example:11666", "evil.example:11666", false},
      {"http://robot.local", "robot.local", false},
      {"http://robot-7.evil.example", "robot-7.evil.example:11666", false},
      {"http://robot-7.local.evil.example", "robot-7.local.evil.example:11666", false},
      {"http://robot-7.lab", "robot-7.lab:11666", false},
      {"http://robot-7.local..", "robot-7.local..:11666", false},
      // one own name for the page, another for the websocket
      {"http://robot-7.local", "robot-7:11666", false},
      {"http://robot-7.local", "127.0.0.1:11666", false},
      // foreign pages
      {"http://evil.example:11666", "127.0.0.1:11666", false},
      {"http://127.0.0.1.evil.example", "127.0.0.1:11666", false},
      {"http://192.168.1.21:11666", "192.168.1.20:11666", false},
      {"http://192.168.1.20:11666", "127.0.0.1:11666", false},
      {"http://127.0.0.1:11666", "192.168.1.20:11666", false},
      {"http://localhost.evil.example", "localhost:11666", false},
      {"file://", "127.0.0.1:11666", false},
      {"chrome-extension://abc", "127.0.0.1:11666", false},
      // malformed
      {"http://127.0.0.1:11666", "", false},
      {"http://127.0.0.1:11666/x", "127.0.0.1:11666", false},
      {"http://127.0.0.1:99999", "127.0.0.1:11666", false},
      {"http://a@127.0.0.1:11666", "127.0.0.1:11666", false},
      {"http://::1", "[::1]:11666", false},
      {"http://[robot-7]", "robot-7", false},
  };
  // The listed rule must give each row's verdict, while the wildcard rule must allow every row.
  for (const Row& r : rows) {
    EXPECT_EQ(rule.allows(r.origin, r.host), r.allowed) << r.origin << " / " << r.host;
    EXPECT_TRUE(any.allows(r.origin, r.host)) << r.origin << " / " << r.host;
  }
  // With no listed origins and no own names, "null" and a bare machine name are refused. Loopback
  // still matches loopback across spellings and ports.
  const vb::OriginRule unlisted({}, {});
  EXPECT_FALSE(unlisted.allows("null", "127.0.0.1:11666"));
  EXPECT_FALSE(unlisted.allows("http://robot-7", "robot-7"));
  EXPECT_TRUE(unlisted.allows("http://localhost:1", "[::1]:2"));
}

TEST_F(ProtocolTest, UpgradeFromAnotherOriginIsRefused) {
  // The origin that a page served by this server would send.
  const std::string own = "http://127.0.0.1:" + std::to_string(running_->port);
  WsClient same;
  std::string error;
  EXPECT_TRUE(same.connect("127.0.0.1", running_->port, 10, &error, own)) << error;
  std::string reply;
  EXPECT_TRUE(same.request(R"({"task":"stopTest"})", &reply, 10));
  EXPECT_EQ(reply, R"({"id":0,"task":"stopTest","success":true})");

  WsClient other;
  // A foreign origin fails the upgrade, and the logged refusal names both the origin and the host.
  EXPECT_FALSE(other.connect("127.0.0.1", running_->port, 10, &error, "http://evil.example"));
  EXPECT_TRUE(
      capture_->wait_for("websocket refused: origin http://evil.example is not host "
                         "127.0.0.1:" +
                         std::to_string(running_->port) + "\n"));

  // Refused as forbidden, not as a malformed request; the operator's own pages get the upgrade.
  const std::string port = std::to_string(running_->port);
  for (const std::string& origin :
       {std::string("http://evil.example"), std::string("null"), "http://10.1.2.3:" + port}) {
    // Each of these origins gets HTTP 403: a foreign name, the "null" origin, and an address other
    // than the host asked for.
    EXPECT_EQ(vb::webtest::websocket_upgrade_status(running_->port, origin), 403) << origin;
  }
  for (const std::string& origin : {own, "http://127.0.0.1:" + std::to_string(running_->port + 1),
                                    "http://localhost:" + port}) {
    // 101 Switching Protocols is expected for the server's own address, the same address on
    // another port, and localhost, which counts as the same loopback machine.
    EXPECT_EQ(vb::webtest::websocket_upgrade_status(running_->port, origin), 101) << origin;
  }
}

// Two servers run in one process on the same port. The second's run must return with nothing bound
// and leave the process running.
TEST(WebServerListen, PortTakenEndsOnlyTheWebThread) {
  StdoutCapture capture;
  RunningServer first;
  ASSERT_NE(first.port, 0);
  vb::WebServer second(first.port);
  second.run();
  // listening_port stays 0 when the listen attempt failed.
  EXPECT_EQ(second.listening_port(), 0);
  const std::string line = vb::test::listenLine(first.port);
  // Everything before the second server's start line is consumed, so the next read begins right
  // after that line.
  const std::optional<std::string> before = capture.take_until(line);
  ASSERT_TRUE(before);
  // The exception's text follows the start line (the socket error itself goes to stderr).
  EXPECT_EQ(capture.take_until("\n"), "Underlying Transport Error");
  // The first server is unaffected.
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect("127.0.0.1", first.port, 10, &error)) << error;
  std::string reply;
  // startTest on the first server must still succeed after the second failed to listen.
  EXPECT_TRUE(client.request(R"({"task":"startTest","id":1})", &reply, 10));
  EXPECT_EQ(reply, R"({"id":1,"task":"startTest","success":true})");
}

}  // namespace
