// The real-time data sender against a UDP socket on 127.0.0.1 port 2011, the controller's port.
// The sender is process-wide state, so these tests run in their own executable, one at a time.
#include <OvraCobot.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace {

using OvraRPC::OvraCobot;
using OvraRPC::RealTimeData;

// A bound on every wait for a datagram or for the sender thread to go away; a test that reaches it
// fails rather than hangs.
constexpr auto kDeadline = std::chrono::seconds(10);

// Call counts of the two record functions. They are atomic because the sender thread increments
// them while the test thread reads them, and SetUp zeroes them before each test.
std::atomic<int> callsA{0};
std::atomic<int> callsB{0};

// Record function whose 44 bytes run 0, 1, … 43, so datagramOf can predict its datagram byte for
// byte; each call adds one to callsA.
RealTimeData countingUp() {
  callsA.fetch_add(1);
  RealTimeData r;
  for (int i = 0; i < 44; ++i) r.bytes[i] = static_cast<unsigned char>(i);
  return r;
}

// Bytes 200 down to 157, unequal to countingUp's at every index (200 - i equals i only at 100), so
// one datagram shows which function made it.
RealTimeData countingDown() {
  callsB.fetch_add(1);
  RealTimeData r;
  for (int i = 0; i < 44; ++i) r.bytes[i] = static_cast<unsigned char>(200 - i);
  return r;
}

// The datagram expected from the sender for a record: 48 bytes, two 0xFF, the record's 44 bytes,
// then two 0xEE. It calls make itself, so building an expectation also adds one to that function's
// counter.
std::vector<unsigned char> datagramOf(RealTimeData (*make)()) {
  const RealTimeData r = make();
  std::vector<unsigned char> d(48);
  d[0] = d[1] = 0xFF;
  std::memcpy(d.data() + 2, r.bytes, sizeof r.bytes);
  d[46] = d[47] = 0xEE;
  return d;
}

// The controller's side: UDP on 127.0.0.1:2011.
class Receiver {
 public:
  // Binds the port on loopback only. If socket() fails or the port is taken, bound_ stays false
  // and SetUp stops the test with a message, instead of every next() timing out.
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2011);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, or an empty one when none comes within the wait.
  std::vector<unsigned char> next(std::chrono::milliseconds wait) {
    // poll bounds the wait. A timeout and a poll error both return the empty vector, which callers
    // read as "nothing arrived".
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    // Far larger than the 48-byte datagram, so a datagram of the wrong length arrives whole and
    // fails the comparison.
    std::vector<unsigned char> buffer(2048);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // A failed recv (-1) gives an empty vector, the same as a timeout.
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  // Reads with zero wait until one poll finds nothing queued, which throws away datagrams sent
  // before a change the test wants to observe.
  void drain() {
    while (!next(std::chrono::milliseconds(0)).empty()) {
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Whether the sender thread (named by the SDK) still exists in this process.
bool senderThreadExists() {
  // Each thread of the process has a directory here whose comm file holds its name. If opendir
  // fails, the loop below never runs and the answer is false.
  DIR* dir = ::opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ovra_rt_send") found = true;
  }
  if (dir) ::closedir(dir);
  return found;
}

// Rechecks every 5 ms. Returns true as soon as no thread carries the sender's name, and false once
// the deadline passes with it still present.
bool senderThreadGoneWithin(std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (senderThreadExists()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each test gets a fresh receiver on port 2011 and a client that never connects; TearDown ends any
// sender so the next test starts with none.
class SdkSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver.bound()) << "UDP port 2011 on 127.0.0.1 is taken";
    callsA = 0;
    callsB = 0;
  }
  // Also runs after a failed assertion, so a sender left running is ended. Its result is ignored,
  // because tests that already closed the socket get -1 here.
  void TearDown() override { cobot.end_realtime_thread(); }

  Receiver receiver;
  vb::test::RefusingPort nowhere;
  // Never connected: the sender needs no RPC, and end_realtime_mode sets its flag before the
  // (failing) request.
  OvraCobot cobot{"127.0.0.1", nowhere.port()};
};

TEST_F(SdkSender, SendsMarkedRecordsAndASecondStartChangesNothing) {
  ASSERT_EQ(cobot.start_realtime_thread(countingUp), 0);
  // Called after the start, so this adds one to callsA on top of the sender's own calls.
  const auto expected = datagramOf(countingUp);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(receiver.next(kDeadline), expected) << "datagram " << i;
  }

  EXPECT_EQ(cobot.start_realtime_thread(countingDown), 0);
  // Skips the backlog queued before the second start, so the loop below sees only datagrams sent
  // after it.
  receiver.drain();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(receiver.next(kDeadline), expected) << "datagram " << i << " after the second start";
  }
  // A datagram equal to countingUp's could also come from a second sender; callsB staying 0 shows
  // countingDown was never called.
  EXPECT_EQ(callsB.load(), 0) << "the first function stays in use";
}

TEST_F(SdkSender, EndRealtimeModeStopsFurtherDatagrams) {
  ASSERT_EQ(cobot.start_realtime_thread(countingUp), 0);
  ASSERT_FALSE(receiver.next(kDeadline).empty());

  EXPECT_EQ(cobot.end_realtime_mode(), -1);  // unconnected, but the loop ends all the same
  ASSERT_TRUE(senderThreadGoneWithin(kDeadline));
  // Read only after the thread is gone, so any later rise would mean a sender still calling the
  // function.
  const int calls = callsA.load();
  receiver.drain();
  // A live sender would have sent within this short wait, while an ended one leaves the queue
  // empty.
  EXPECT_TRUE(receiver.next(std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(callsA.load(), calls);

  EXPECT_EQ(cobot.end_realtime_thread(), 0) << "the socket is closed by end_realtime_thread";
  EXPECT_EQ(cobot.end_realtime_thread(), -1) << "nothing left to close";
}

TEST_F(SdkSender, StartsAgainAfterOpenOrANewClientEndedIt) {
  ASSERT_EQ(cobot.start_realtime_thread(countingUp), 0);
  ASSERT_EQ(receiver.next(kDeadline), datagramOf(countingUp));

  EXPECT_EQ(cobot.open(), -1);  // nothing listens there; the sender's loop ends anyway
  ASSERT_TRUE(senderThreadGoneWithin(kDeadline));
  ASSERT_EQ(cobot.start_realtime_thread(countingDown), 0);
  receiver.drain();
  // The first datagrams may still be the old sender's last ones in the queue.
  const auto expected = datagramOf(countingDown);
  // Reads up to 50 datagrams so the old sender's leftovers are passed over; one datagram equal to
  // countingDown's is enough.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) seen = receiver.next(kDeadline) == expected;
  EXPECT_TRUE(seen);

  // Only constructed, never opened: its construction alone is what must end the running sender's
  // loop.
  OvraCobot another("127.0.0.1", nowhere.port());
  ASSERT_TRUE(senderThreadGoneWithin(kDeadline)) << "a new client ends the sender's loop";
  // The ended sender's socket is still there, so closing it gives 0.
  EXPECT_EQ(cobot.end_realtime_thread(), 0);
}

TEST_F(SdkSender, EndWithoutAStartedSenderTouchesNothing) {
  // fcntl with F_GETFD returns -1 for a closed descriptor, so comparing before and after shows
  // whether standard input was closed.
  const bool stdinOpen = ::fcntl(0, F_GETFD) != -1;
  EXPECT_EQ(cobot.end_realtime_thread(), -1);
  EXPECT_EQ(::fcntl(0, F_GETFD) != -1, stdinOpen) << "descriptor 0 must not be closed";
}

TEST_F(SdkSender, NullCallbackStartsNothing) {
  // A null function is refused with -1 and no thread is made. The start that follows must succeed,
  // which shows the refused one left nothing marked as running.
  EXPECT_EQ(cobot.start_realtime_thread(nullptr), -1);
  EXPECT_FALSE(senderThreadExists());
  ASSERT_EQ(cobot.start_realtime_thread(countingUp), 0) << "a refused start leaves none running";
  EXPECT_FALSE(receiver.next(kDeadline).empty());
}

RealTimeData throwing() { throw std::runtime_error("no record"); }

TEST_F(SdkSender, AFunctionThatThrowsEndsOnlyTheSender) {
  // The exception ends only the sender thread; the process and the test go on, and nothing is
  // sent.
  ASSERT_EQ(cobot.start_realtime_thread(throwing), 0);
  ASSERT_TRUE(senderThreadGoneWithin(kDeadline));
  EXPECT_TRUE(receiver.next(std::chrono::milliseconds(200)).empty());
  // The start succeeds, so the ended thread does not count as a sender still running.
  ASSERT_EQ(cobot.start_realtime_thread(countingUp), 0) << "the ended sender is not reported";
  EXPECT_EQ(receiver.next(kDeadline), datagramOf(countingUp));
}

TEST_F(SdkSender, AnAddressThatIsNotDottedIPv4SendsNothing) {
  // "localhost" is a name, not dotted IPv4. The thread still starts, then ends without calling the
  // function or sending anything, and leaves no socket for end_realtime_thread to close.
  OvraCobot named("localhost", nowhere.port());
  ASSERT_EQ(named.start_realtime_thread(countingUp), 0);
  ASSERT_TRUE(senderThreadGoneWithin(kDeadline));
  EXPECT_EQ(callsA.load(), 0);
  EXPECT_EQ(named.end_realtime_thread(), -1) << "no socket was made";
}

// In a child process: takes away the right to real-time scheduling, starts the sender and exits
// with 0 when its datagram arrives.
[[noreturn]] void sendWithoutRealTimeRight() {
  // Reads the capability sets (version 3 has two data words) and drops CAP_SYS_NICE from the
  // effective set. Together with a real-time priority limit of 0, this makes a request for
  // SCHED_FIFO fail.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ::syscall(SYS_capget, &header, caps);
  caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  ::syscall(SYS_capset, &header, caps);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_RTPRIO, &none);

  // This test is outside the SdkSender fixture, so no other receiver holds port 2011 when this one
  // binds.
  Receiver receiver;
  const vb::test::RefusingPort nowhere;
  OvraCobot cobot("127.0.0.1", nowhere.port());
  const bool started = cobot.start_realtime_thread(countingUp) == 0;
  const bool sent = receiver.next(kDeadline) == datagramOf(countingUp);
  cobot.end_realtime_thread();
  // _Exit skips destructors and exit handlers, so the exit code is exactly this result: 0 only
  // with the bind, the start and a matching datagram.
  std::_Exit(receiver.bound() && started && sent ? 0 : 1);
}

// The sender must still run, with one line on standard error.
TEST(SdkSenderScheduling, FallsBackToDefaultSchedulingWithoutTheRight) {
  // The threadsafe style runs the child by re-executing the test binary, rather than by forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third argument is a regular expression that the child's standard error must match, besides
  // the exit code 0.
  EXPECT_EXIT(sendWithoutRealTimeRight(), ::testing::ExitedWithCode(0),
              "real-time sender without SCHED_FIFO");
}

}  // namespace
