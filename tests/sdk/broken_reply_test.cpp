// Replies that the generated server never sends, written byte by byte by the raw-socket fake:
// missing results, results of the wrong wire type, exception replies, lengths far beyond what the
// controller sends, and a status record that lacks a required field.
#include <gtest/gtest.h>
#include <raw_reply_server.h>
#include <thrift/protocol/TProtocol.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "method_table.h"

namespace vb::test {
namespace {

using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using OvraRPC::OvraCobot;

constexpr int32_t kStringLimit = 16 * 1024 * 1024;
constexpr int32_t kContainerLimit = 1000000;

WireBytes reply(const std::string& method) { return WireBytes().message(method, T_REPLY, 0); }

bool isVoid(const MethodRow& row) { return row.failed.empty() && row.answered(Script{}).empty(); }

// Runs the whole table against one kind of broken reply, each row on the same connection.
void expectTableFails(const std::function<std::string(const std::string&)>& brokenReply,
                      const std::function<std::string(const MethodRow&)>& expectedText) {
  RawReplyServer server;
  OvraCobot cobot("127.0.0.1", server.port());
  ASSERT_EQ(cobot.open(), 0);
  for (const auto& row : methodTable()) {
    SCOPED_TRACE(row.name);
    server.pushReply(brokenReply(row.name));
    EXPECT_EQ(row.call(cobot), row.failed);
    if (!isVoid(row)) {
      EXPECT_EQ(OvraRPC::last_error(), expectedText(row));
    }
  }
  EXPECT_EQ(server.pendingReplies(), 0u);
}

TEST(SdkBrokenReply, AReplyWithoutResultGivesTheErrorValue) {
  expectTableFails([](const std::string& name) { return reply(name).stop().bytes(); },
                   [](const MethodRow& row) { return row.name + " failed: unknown result"; });
}

TEST(SdkBrokenReply, AResultOfAnotherWireTypeGivesTheErrorValue) {
  // No method returns an i64, so field 0 is skipped and the result counts as missing.
  expectTableFails(
      [](const std::string& name) { return reply(name).field(T_I64, 0).i64(5).stop().bytes(); },
      [](const MethodRow& row) { return row.name + " failed: unknown result"; });
}

TEST(SdkBrokenReply, AnExceptionReplyGivesTheErrorValueWithItsMessage) {
  expectTableFails(
      [](const std::string& name) {
        return WireBytes()
            .message(name, T_EXCEPTION, 0)
            .field(T_STRING, 1)
            .str("controller refuses")
            .field(T_I32, 2)
            .i32(6)
            .stop()
            .bytes();
      },
      [](const MethodRow&) { return std::string("controller refuses"); });
}

// One call against one hand-made reply; the observed text as in the method table.
struct OneReply {
  const char* what;
  std::string bytes;
  std::function<std::string(OvraCobot&)> call;
  std::string observed;
  std::string error;  // the kept error text, or empty when the call succeeds
};

TEST(SdkBrokenReply, LengthsBeyondTheLimitsFailAtOnceAndLengthsWithinThemArrive) {
  const std::string sizeLimit = "TProtocolException: Exceeded size limit";
  // A string, a list of doubles and a map of `count`, whole.
  auto longString = [](int32_t count) {
    return reply("get_current_project").field(T_STRING, 0).str(std::string(count, 'x')).stop();
  };
  auto manyDoubles = [](int32_t count) {
    WireBytes w = reply("get_actual_joints_position").field(T_LIST, 0).list(T_DOUBLE, count);
    for (int32_t i = 0; i < count; ++i) w.dbl(0.5);
    return w.stop();
  };
  auto manyFiles = [](int32_t count) {
    WireBytes w = reply("get_files_list").field(T_MAP, 0).map(T_STRING, T_I32, count);
    for (int32_t i = 0; i < count; ++i) w.str("").i32(0);
    return w.stop();
  };

  const std::vector<OneReply> cases = {
      // One past the limits, each with all its bytes: a limit higher by one would take them.
      {"string", longString(kStringLimit + 1).bytes(),
       [](OvraCobot& c) {
         std::string s = "old";
         c.get_current_project(s);
         return s;
       },
       "old", sizeLimit},
      {"list of doubles", manyDoubles(kContainerLimit + 1).bytes(),
       [](OvraCobot& c) {
         std::vector<double> v{1.0};
         c.get_actual_joints_position(v);
         return text(v);
       },
       "[]", sizeLimit},
      {"map", manyFiles(kContainerLimit + 1).bytes(),
       [](OvraCobot& c) {
         std::map<std::string, int> m{{"old", 9}};
         c.get_files_list(m, "/");
         return text(m);
       },
       "{}", sizeLimit},
      // The length fields promise far more than the limits and nothing follows: without the
      // limits the client would allocate and then wait for bytes that never come. A container
      // that the reader had begun to fill keeps what the reader left, kept out-parameter or not.
      {"list of bytes", reply("get_robot_state").field(T_LIST, 0).list(T_BYTE, 50000000).bytes(),
       [](OvraCobot& c) {
         std::vector<signed char> v{1};
         c.get_robot_state(v);
         return text(v);
       },
       "[]", sizeLimit},
      {"string in a list",
       reply("get_last_error").field(T_LIST, 0).list(T_STRING, 1).i32(0x7FFFFFFF).bytes(),
       [](OvraCobot& c) {
         std::vector<std::string> v{"old"};
         c.get_last_error(v);
         return text(v);
       },
       "[\"\"]", sizeLimit},
      // Right at the limits: whole.
      {"string of 16 MiB", longString(kStringLimit).bytes(),
       [](OvraCobot& c) {
         std::string s;
         c.get_current_project(s);
         return std::to_string(s.size());
       },
       "16777216", ""},
      {"1000000 doubles", manyDoubles(kContainerLimit).bytes(),
       [](OvraCobot& c) {
         std::vector<double> v;
         c.get_actual_joints_position(v);
         return std::to_string(v.size());
       },
       "1000000", ""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    RawReplyServer server;
    server.pushReply(one.bytes);
    OvraCobot cobot("127.0.0.1", server.port());
    ASSERT_EQ(cobot.open(), 0);
    EXPECT_EQ(one.call(cobot), one.observed);
    if (!one.error.empty()) {
      EXPECT_EQ(OvraRPC::last_error(), one.error);
    }
  }
}

// A whole RobotStatus reply, or one without robotError, which the struct requires. List k holds
// {k, k + 0.1, ...}, plus `shift` in each; the flags and codes as given.
struct StatusFields {
  bool collision;
  int8_t collision_axis;
  bool emc_stop;
  int8_t robot_state;
  double shift;
};
std::string statusReply(const StatusFields& f, bool with_robot_error) {
  WireBytes b = reply("getRobotStatus").field(T_STRUCT, 0);
  for (int16_t id = 1; id <= 15; ++id) {
    b.field(T_LIST, id).list(T_DOUBLE, 6);
    for (int j = 0; j < 6; ++j) b.dbl(id + j / 10.0 + f.shift);
  }
  b.field(T_LIST, 16).list(T_BOOL, 12);
  for (int j = 0; j < 12; ++j) b.boolean(j % 3 != 0);
  b.field(T_BOOL, 17).boolean(f.collision).field(T_BYTE, 18).i8(f.collision_axis);
  b.field(T_BOOL, 19).boolean(f.emc_stop).field(T_BYTE, 20).i8(f.robot_state);
  if (with_robot_error) b.field(T_I32, 21).i32(-70000);
  return b.stop().stop().bytes();  // the end of RobotStatus, then of the result
}

// After a good reply with every flag raised, a reply that fails to read keeps the good reply's
// single values (not the cleared ones, nor what the failed reply carried) and empties the lists.
TEST(SdkBrokenReply, AStatusRecordWithoutARequiredFieldLeavesListsEmptyAndSingleValues) {
  RawReplyServer server;
  server.pushReply(statusReply({true, 4, true, 5, 0.0}, true));
  server.pushReply(statusReply({false, 2, false, 1, 50.0}, false));
  OvraCobot cobot("127.0.0.1", server.port());
  ASSERT_EQ(cobot.open(), 0);

  OvraRPC::RobotStatusList status;
  cobot.getRobotStatus(status);
  ASSERT_EQ(status.jointActualPosition, (std::vector<double>{4.0, 4.1, 4.2, 4.3, 4.4, 4.5}));
  ASSERT_EQ(status.slaveReady.size(), 12u);
  ASSERT_TRUE(status.collision);
  ASSERT_EQ(status.robotError, -70000);

  cobot.getRobotStatus(status);
  EXPECT_TRUE(status.jointActualPosition.empty());
  EXPECT_TRUE(status.cartActualAccelera.empty());
  EXPECT_TRUE(status.slaveReady.empty());
  EXPECT_TRUE(status.collision);
  EXPECT_EQ(status.collisionAxis, 4);
  EXPECT_TRUE(status.emcStopSignal);
  EXPECT_EQ(status.robotState, 5);
  EXPECT_EQ(status.robotError, -70000);
  EXPECT_NE(OvraRPC::last_error().find("Invalid data"), std::string::npos) << OvraRPC::last_error();
  EXPECT_EQ(server.pendingReplies(), 0u);
}

// Bytes that a reply left unread belong to that connection only: after close and open the next
// call reads its own reply.
TEST(SdkBrokenReply, UnreadBytesDoNotOutliveTheirConnection) {
  RawReplyServer server;
  OvraCobot cobot("127.0.0.1", server.port());
  ASSERT_EQ(cobot.open(), 0);
  server.pushReply(reply("stop").field(T_I32, 0).i32(1).stop().raw("garbage").bytes());
  EXPECT_EQ(cobot.stop(false), 1);

  EXPECT_EQ(cobot.close(), 0);
  ASSERT_EQ(cobot.open(), 0);
  server.pushReply(reply("stop").field(T_I32, 0).i32(2).stop().bytes());
  EXPECT_EQ(cobot.stop(false), 2) << OvraRPC::last_error();
}

// A get_actual_joints_speed reply whose result holds, before field 0, an unknown field of
// `levels` structs nested in one another. The result itself is one level; the limit is 64.
std::string nestedSpeeds(int levels) {
  WireBytes b = reply("get_actual_joints_speed");
  for (int i = 0; i < levels; ++i) b.field(T_STRUCT, 9);
  for (int i = 0; i < levels; ++i) b.stop();
  b.field(T_LIST, 0).list(T_DOUBLE, 3).dbl(0.5).dbl(-1.25).dbl(2.0);
  return b.stop().bytes();
}

// A reply nested past the limit fails, and leaves nothing behind: however many came before, on
// whatever connections, the next call may nest right up to the limit.
TEST(SdkBrokenReply, RepliesNestedPastTheLimitLeaveNoDepthBehind) {
  RawReplyServer server;
  OvraCobot cobot("127.0.0.1", server.port());
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    server.pushReply(nestedSpeeds(64));
    ASSERT_EQ(cobot.open(), 0);
    std::vector<double> speeds{7.0};
    cobot.get_actual_joints_speed(speeds);
    ASSERT_EQ(speeds, std::vector<double>{});
    ASSERT_EQ(OvraRPC::last_error(), "TProtocolException: Exceeded depth limit");
    ASSERT_EQ(cobot.close(), 0);
  }

  server.pushReply(nestedSpeeds(63));
  server.pushReply(nestedSpeeds(0));
  ASSERT_EQ(cobot.open(), 0);
  for (const char* what : {"nested up to the limit", "not nested"}) {
    SCOPED_TRACE(what);
    std::vector<double> speeds;
    cobot.get_actual_joints_speed(speeds);
    EXPECT_EQ(speeds, (std::vector<double>{0.5, -1.25, 2.0})) << OvraRPC::last_error();
  }
  EXPECT_EQ(server.pendingReplies(), 0u);
}

// A message that is not the call's reply ends the call at once, even while the connection stays
// open, and ends the connection with it: what followed that message is never taken as the reply
// to a later call, and a new connection reads its replies as sent.
TEST(SdkBrokenReply, AMessageThatIsNotTheReplyEndsTheCallAndItsConnection) {
  using namespace std::chrono_literals;
  const std::string laterReply = reply("stop").field(T_I32, 0).i32(7).stop().bytes();
  struct NotTheReply {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const std::vector<NotTheReply> cases = {
      {"a reply under another name",
       WireBytes().message("power_on", T_REPLY, 0).field(T_I32, 0).i32(1).stop().bytes(),
       "stop failed: reply for \"power_on\"; connection closed"},
      {"a reply under another name, then this call's reply",
       WireBytes().message("pause", T_REPLY, 0).field(T_I32, 0).i32(2).stop().bytes() + laterReply,
       "stop failed: reply for \"pause\"; connection closed"},
      {"a call",
       WireBytes().message("stop", T_CALL, 0).field(T_BOOL, 1).boolean(true).stop().bytes(),
       "stop failed: message of type 1 instead of a reply; connection closed"},
      {"a one-way message, then this call's reply",
       WireBytes().message("stop", T_ONEWAY, 0).stop().bytes() + laterReply,
       "stop failed: message of type 4 instead of a reply; connection closed"},
      {"a message of a type that does not exist",
       WireBytes().message("stop", 61, 0).field(T_I32, 0).i32(3).stop().bytes(),
       "stop failed: message of type 61 instead of a reply; connection closed"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    auto server = std::make_unique<RawReplyServer>();
    OvraCobot cobot("127.0.0.1", server->port());
    ASSERT_EQ(cobot.open(), 0);
    server->pushReply(one.bytes);
    auto call = std::async(std::launch::async, [&cobot] { return cobot.stop(false); });
    if (call.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "the call still waits for its reply";
      server.reset();  // closes the connection, so that the call returns
      call.get();
      continue;
    }
    EXPECT_EQ(call.get(), -1);
    EXPECT_EQ(OvraRPC::last_error(), one.error);

    EXPECT_EQ(cobot.stop(false), -1) << "the connection of that message is over";
    ASSERT_EQ(cobot.open(), 0);
    server->pushReply(reply("stop").field(T_I32, 0).i32(8).stop().bytes());
    EXPECT_EQ(cobot.stop(false), 8) << OvraRPC::last_error();
    EXPECT_EQ(server->requests().size(), 2u);
  }
}

// Every method, void ones too, fails on a reply under another name, whatever follows it; here a
// field stop, which would read as an empty result.
TEST(SdkBrokenReply, EveryMethodFailsOnAReplyUnderAnotherName) {
  RawReplyServer server;
  OvraCobot cobot("127.0.0.1", server.port());
  for (const auto& row : methodTable()) {
    SCOPED_TRACE(row.name);
    const std::string other = row.name == "stop" ? "pause" : "stop";
    server.pushReply(reply(other).field(T_I32, 0).i32(0).stop().stop().bytes());
    ASSERT_EQ(cobot.open(), 0);
    EXPECT_EQ(row.call(cobot), row.failed);
    EXPECT_EQ(OvraRPC::last_error(),
              row.name + " failed: reply for \"" + other + "\"; connection closed");
  }
  EXPECT_EQ(server.pendingReplies(), 0u);
}

}  // namespace
}  // namespace vb::test
