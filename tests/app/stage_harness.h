// Drives the real test component cycle by cycle (the rig of component_rig.h) against the
// in-process simulated controller over loopback TCP.
//
// StageComponent is the component itself; only its per-cycle test logic can be replaced by a
// step the test chooses, so that one stage can be run through the real control cycle (robot
// state, table copies, clock tick) on its own. Left unset, the cycle runs the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Global.h"
#include "OvraCobot.h"
#include "TestSchedule.h"
#include "VibrationTestHandler.h"
#include "component_rig.h"
#include "sim/SimController.h"

namespace vb::test {

class StageComponent : public VibrationTestHandler {
 public:
  using VibrationTestHandler::VibrationTestHandler;

  std::function<void()> step;  // this cycle's test logic; unset: the real dispatcher

  void vibrationTest() override {
    if (step) {
      step();
    } else {
      VibrationTestHandler::vibrationTest();
    }
  }

  // The stages with the dispatcher's arguments: the schedule's.
  void traversal(bool start, unsigned char j) {
    velocityTraversal(start, j, kTravel, kSpeedStart, kSpeedMax, kSpeedStep);
  }
  void phaseScan(bool start, unsigned char j) {
    vibrationPhaseId(start, j, kTravel, kPhaseScanCurrent, kPhaseStart, kPhaseMax, kPhaseStep);
  }
  void currentScan(bool start, unsigned char j) {
    vibrationCurrentId(start, j, kTravel, kCurrentStart, kCurrentMax, kCurrentStep);
  }
  void verification(bool start, unsigned char j) { verifyIdResult(start, j, kTravel); }
};

// The traversal's slowest and fastest speeds, 0.5 and 2 deg/s, in rad/s.
constexpr double kHalfDegreePerSecond = 0.008726646259971648;
constexpr double kTwoDegreesPerSecond = 0.03490658503988659;

// The traversal's speed grid in normal mode: 0.5, 0.6, ..., 2.0 deg/s, each speed out and back,
// so 32 moves, the first of `speeds`.
inline void expectTraversalSpeeds(std::vector<double> const& speeds) {
  ASSERT_GE(speeds.size(), 32u);
  for (size_t m = 0; m < 32; ++m) {
    double const tenths = 5.0 + static_cast<double>(m / 2);
    EXPECT_NEAR(speeds[m], tenths * 3.141592653589793 / 1800.0, 1e-12) << "move " << m;
  }
}

// The simulator's arm laid out for high-speed mode, whose one traversal speed (2 deg/s) starts
// with all thresholds at 0 and measures one short segment per move:
// - there the last peak within one order of a nominal order wins, so a side lobe or noise peak
//   just above a component would take its slot: gear ratios below 88 put one order under two
//   bins (1024 points at 4 ms) at 2 deg/s, so that window holds only the component's main lobe;
// - each joint's resonance sits at its stator-slot frequency at 2 deg/s (the worst speed), damped
//   to a peak of about 1.75, and every component has the same gain, so that no component's
//   leakage drowns the residual of a weaker neighbour a few bins away.
// Pole pairs, stator slots, true phases and currents stay those of the default arm.
inline sim::SimConfig topSpeedConfig() {
  sim::SimConfig config;
  config.joints = sim::highSpeedJoints();
  return config;
}

// The rig for one stage at a time: calls the component made are kept (all but the per-cycle
// requests) and counted, so that long runs do not pile up records.
class Harness : public BasicRig<StageComponent> {
 public:
  explicit Harness(sim::SimConfig config = sim::SimConfig()) : BasicRig(std::move(config)) {
    EXPECT_TRUE(handler->connected);
  }

  // Runs cycles until done() holds after a cycle; the number of cycles run, or -1 when it still
  // did not hold after max_cycles.
  long runUntil(std::function<bool()> const& done, long max_cycles) {
    for (long n = 1; n <= max_cycles; ++n) {
      if (!activity->execute()) return -1;
      if (n % kHarvestCycles == 0) harvestCalls();
      if (done()) return n;
    }
    return -1;
  }

  // The calls the component made since the last forgetCalls(), of one method, in order. The
  // polls and speed reads of every cycle are counted but not kept.
  std::vector<sim::RecordedCall> calls(std::string const& method) {
    harvestCalls();
    std::vector<sim::RecordedCall> out;
    for (sim::RecordedCall const& call : kept_) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }
  uint64_t count(std::string const& method) {
    harvestCalls();
    return counts_[method];
  }
  void forgetCalls() {
    sim.clearCalls();
    kept_.clear();
    counts_.clear();
  }

  // The movej2 speeds the component commanded since the last forgetCalls(), in order.
  std::vector<double> moveSpeeds() {
    std::vector<double> speeds;
    for (sim::RecordedCall const& call : calls("movej2")) {
      // "[targets], v, a, r, block": the speed follows the target list.
      std::string::size_type const close = call.args.find(']');
      if (close != std::string::npos) speeds.push_back(std::stod(call.args.substr(close + 2)));
    }
    return speeds;
  }

  // Every cycle runs `step` as the component's test logic.
  void drive(std::function<void()> step) { handler->step = std::move(step); }

  // Runs the identification reset to its end, as a test start does: the results of all joints
  // cleared, the traversal reset (reading the high-speed flag), zero compensation written.
  void identificationReset() {
    bool finished = false;
    drive([&] {
      bool done = false;
      handler->resetId(true, done);
      if (done) {
        handler->resetId(false, done);
        finished = true;
      }
    });
    ASSERT_GT(runUntil([&] { return finished; }, 10000), 0);
  }

  // Resets one stage of joint j (start false), then runs it with start true once per cycle until
  // flag[j] is set; the cycles it took, -1 beyond max_cycles.
  long runStage(void (StageComponent::*stage)(bool, unsigned char), unsigned char j,
                bool const* flag, long max_cycles) {
    StageComponent* c = handler.get();
    (c->*stage)(false, j);
    drive([c, stage, j] { (c->*stage)(true, j); });
    return runUntil([flag, j] { return flag[j]; }, max_cycles);
  }

  // The identification reset, then the traversal of joint j in high-speed mode: its components
  // at 2 deg/s.
  void highSpeedTraversal(unsigned char j) {
    GlobalValue::vb_high_speed_mode = true;
    identificationReset();
    ASSERT_GT(runStage(&StageComponent::traversal, j, handler->trav_done, 5000), 0);
  }

  sim::JointTruth truth(int joint) const { return sim.groundTruth()[static_cast<size_t>(joint)]; }

 private:
  static constexpr long kHarvestCycles = 5000;

  // Moves the simulator's records into kept_ (all but the per-cycle requests) and counts_.
  void harvestCalls() {
    for (sim::RecordedCall& call : sim.calls()) {
      ++counts_[call.method];
      if (call.method != "get_robot_state" && call.method != "get_noneblock_taskstate" &&
          call.method != "get_actual_joints_speed" && call.method != "get_target_joints_speed") {
        kept_.push_back(std::move(call));
      }
    }
    sim.clearCalls();
  }

  std::vector<sim::RecordedCall> kept_;
  std::map<std::string, uint64_t> counts_;
};

// The four lines the traversal prints for joint j, written out here from the component's
// results: each value in its place, as the operator's log is read.
inline std::string traversalLines(VibrationTestHandler const& c, unsigned j) {
  std::ostringstream out;
  out << j << " max vib velo: " << c.max_vib_target_vel[j] << "\n";
  char const* const names[3] = {" first freq: ", " second freq: ", " third freq: "};
  double const* const freq[3] = {c.first_freq, c.second_freq, c.third_freq};
  double const* const order[3] = {c.first_order, c.second_order, c.third_order};
  unsigned const* const feat[3] = {c.first_feat_order, c.second_feat_order, c.third_feat_order};
  double const* const amp[3] = {c.first_freq_vib_amp, c.second_freq_vib_amp, c.third_freq_vib_amp};
  for (int x = 0; x < 3; ++x) {
    out << j << names[x] << freq[x][j] << " " << order[x][j] << " " << feat[x][j] << " "
        << amp[x][j] << "\n";
  }
  return out.str();
}

// The result block the verification prints for joint j, likewise.
inline std::string verificationLines(VibrationTestHandler const& c, unsigned j) {
  std::ostringstream out;
  out << j << " optimum result: \n";
  double const* const freq[3] = {c.first_freq, c.second_freq, c.third_freq};
  unsigned const* const feat[3] = {c.first_feat_order, c.second_feat_order, c.third_feat_order};
  double const* const amp[3] = {c.first_freq_vib_amp, c.second_freq_vib_amp, c.third_freq_vib_amp};
  double const* const opt_amp[3] = {c.first_optimum_amp, c.second_optimum_amp, c.third_optimum_amp};
  double const* const phase[3] = {c.first_optimum_phase, c.second_optimum_phase,
                                  c.third_optimum_phase};
  double const* const current[3] = {c.first_optimum_current, c.second_optimum_current,
                                    c.third_optimum_current};
  unsigned const* const word[3] = {c.first_servo_param, c.second_servo_param, c.third_servo_param};
  for (int x = 0; x < 3; ++x) {
    out << freq[x][j] << " " << feat[x][j] << " " << amp[x][j] << " " << opt_amp[x][j] << "  "
        << phase[x][j] << " " << current[x][j] << " " << word[x][j] << "\n";
  }
  return out.str();
}

}  // namespace vb::test
