// The real test component on a slave activity, against the in-process simulated controller over
// loopback TCP: each cycle() is one control cycle and one tick of the simulator's clock.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <rtt/extras/SlaveActivity.hpp>
#include <string>
#include <thread>
#include <utility>

#include "Global.h"
#include "VibrationTestHandler.h"
#include "free_port.h"
#include "sim/SimController.h"
#include "start_state.h"

namespace vb::test {

// Waits for a condition with a deadline; whether it came true.
inline bool waitFor(std::function<bool()> const& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The three fields of a servo word as the drive decodes them: phase in steps of 0.1, current in
// steps of 0.3, motor order less one.
struct WordFields {
  unsigned phase;
  unsigned current;
  unsigned order;
  bool operator==(WordFields const& o) const {
    return phase == o.phase && current == o.current && order == o.order;
  }
};

inline WordFields fieldsOf(unsigned word) { return {word >> 10, (word >> 7) & 7u, word & 127u}; }

inline void PrintTo(WordFields const& f, std::ostream* os) {
  *os << "{phase " << f.phase << ", current " << f.current << ", order " << f.order << "}";
}

// The test state the component last published for the web side.
inline int publishedTestState() {
  std::lock_guard<std::mutex> lock(GlobalValue::table_mutex);
  return GlobalValue::vb_test_state;
}

// In the fresh process of inFreshProcess: runs the scenario, writes its failures to standard
// error (which the parent shows) and exits, with 0 when it passed.
[[noreturn]] inline void runAndExit(std::function<void()> const& scenario) {
  scenario();
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                   part.line_number(), part.message());
    }
  }
  std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// Runs `scenario` in a fresh copy of this test program, which runs only the current case, and
// passes when it passes there. For what only a process that has run no other case shows: the
// step machines as the program starts, before any reset.
inline void inFreshProcess(std::function<void()> const& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAndExit(scenario), testing::ExitedWithCode(0), "")
      << "the case failed in a fresh process (its failures are above)";
}

// Where a rig's component finds the step machines.
enum class Machines {
  kReset,            // through their own resets, whatever ran before in this process
  kAsAtProgramStart  // untouched since the program started: only within inFreshProcess
};

// Gives the simulated controller's joints these motor data.
inline void setMotors(sim::SimConfig& config, short const (&pole_pairs)[6], short const (&slots)[6],
                      short const (&ratios)[6]) {
  for (int j = 0; j < 6; ++j) {
    config.joints[j].pole_pairs = pole_pairs[j];
    config.joints[j].stator_slots = slots[j];
    config.joints[j].gear_ratio = ratios[j];
  }
}

// Component is the test component or a class derived from it.
template <class Component = VibrationTestHandler>
class BasicRig {
 public:
  explicit BasicRig(sim::SimConfig config = sim::SimConfig(), bool configure = true,
                    Machines machines = Machines::kReset)
      : sim(std::move(config)),
        port_reservation(startOnRestartPort(sim)),
        port(static_cast<unsigned>(port_reservation.port())) {
    handler = std::make_unique<Component>("hello", "127.0.0.1", port);
    if (machines == Machines::kReset) {
      restoreStartState(*handler);
    } else {
      EXPECT_EQ(startStateRestores(), 0) << "machines as at program start need a fresh process";
    }
    activity = new RTT::extras::SlaveActivity(0.004);
    EXPECT_TRUE(handler->setActivity(activity));
    if (configure) configureAndStart();
  }
  ~BasicRig() {
    endComponent(handler);
    sim.stop();
  }

  void configureAndStart() {
    EXPECT_TRUE(handler->configure());
    EXPECT_TRUE(handler->start());
  }

  void cycle(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(activity->execute());
  }

  // Cycles until done() holds after one; how many ran, or -1 if it did not within max_cycles.
  long runUntil(std::function<bool()> const& done, long max_cycles) {
    for (long n = 1; n <= max_cycles; ++n) {
      if (!activity->execute()) return -1;
      if (done()) return n;
    }
    return -1;
  }

  void restartController() { ASSERT_EQ(sim.start(static_cast<int>(port)), static_cast<int>(port)); }

  sim::SimController sim;
  PortReservation port_reservation;  // the port stays ours while the rig may restart the controller
  unsigned port = 0;
  std::unique_ptr<Component> handler;
  RTT::extras::SlaveActivity* activity = nullptr;  // owned by the component
};

using Rig = BasicRig<>;

}  // namespace vb::test
