// Drives the real test component cycle by cycle (the rig of component_rig.h) against the
// in-process simulated controller over loopback TCP.
//
// StageComponent is the component itself; only its per-cycle test logic can be replaced by a
// step the test chooses, so that one stage can be run through the real control cycle (robot
// state, table copies, clock tick) on its own. Left unset, the cycle runs the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../sim/designed_arm.h"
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

// ---- The printed result lines, against the simulated arm ----
//
// What the test knows exactly (joint, nominal orders, speeds, compensations, words) is written out
// from the arm's description; what the spectrum measures is taken from the printout and checked
// against the arm's true components within what the measurement allows.

// The spacing of the spectrum's lines: 1024 points at 4 ms.
constexpr double kBinHz = 1.0 / (1024 * 0.004);

// A double as the stream prints it in its default format: six significant digits.
inline std::string printedNumber(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// One order slot of a joint as the arm has it at a speed.
struct SlotTruth {
  unsigned order;    // nominal order: pole pairs, twice that, stator slots
  double freq_hz;    // the component's true frequency
  double amplitude;  // its true amplitude there before compensation, deg/s (resonance x base)
};

// A joint of the simulated arm at one speed, and how far from the true frequency (in spectrum
// lines) the frequency of a slot may be read.
struct JointTruthAt {
  unsigned joint;
  double speed_rad_s;
  double revs_per_s;  // motor revolutions per second at that speed
  SlotTruth slots[3];
  double freq_lines;
};

// Joint j of the arm `config` describes, at speed_deg_s, from the model's description: order o of
// gear ratio r runs at o r v / 360 Hz, and the resonance magnifies it by
// 1 / sqrt((1 - x^2)^2 + (2 zeta x)^2), x = f / fn, fn = f_peak / sqrt(1 - 2 zeta^2).
inline JointTruthAt jointAt(sim::SimConfig const& config, unsigned j, double speed_deg_s,
                            double freq_lines) {
  sim::JointConfig const& joint = config.joints[j];
  JointTruthAt at{};
  at.joint = j;
  at.speed_rad_s = speed_deg_s * 3.141592653589793 / 180.0;
  at.revs_per_s = joint.gear_ratio * speed_deg_s / 360.0;
  at.freq_lines = freq_lines;
  unsigned const orders[3] = {static_cast<unsigned>(joint.pole_pairs),
                              2u * static_cast<unsigned>(joint.pole_pairs),
                              static_cast<unsigned>(joint.stator_slots)};
  double const zeta = joint.damping;
  double const fn = joint.resonance_peak_hz / std::sqrt(1.0 - 2.0 * zeta * zeta);
  for (int x = 0; x < 3; ++x) {
    SlotTruth& slot = at.slots[x];
    slot.order = orders[x];
    slot.freq_hz = orders[x] * at.revs_per_s;
    for (sim::VibrationComponent const& c : joint.components) {
      if (c.order != static_cast<int>(orders[x])) continue;
      double const r = slot.freq_hz / fn;
      slot.amplitude = c.amplitude / std::sqrt((1 - r * r) * (1 - r * r) + 4 * zeta * zeta * r * r);
    }
  }
  return at;
}

// The lines of `block`, each without its line break; a last line without one is kept as is.
inline std::vector<std::string> linesOf(std::string const& block) {
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  while (from < block.size()) {
    std::string::size_type const end = block.find('\n', from);
    if (end == std::string::npos) {
      lines.push_back(block.substr(from) + " (no line break)");
      break;
    }
    lines.push_back(block.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// The blank-separated fields of `line` after `lead` (two blanks in a row give an empty field);
// none when the line does not start with it.
inline std::vector<std::string> fieldsAfter(std::string const& line, std::string const& lead) {
  std::vector<std::string> fields;
  if (line.compare(0, lead.size(), lead) != 0) return fields;
  std::string::size_type from = lead.size();
  while (true) {
    std::string::size_type const blank = line.find(' ', from);
    fields.push_back(line.substr(from, blank == std::string::npos ? blank : blank - from));
    if (blank == std::string::npos) return fields;
    from = blank + 1;
  }
}

// A field read as a double printed in the stream's default format; NaN when it is not one.
inline double printedValue(std::string const& field) {
  char* end = nullptr;
  double const v = std::strtod(field.c_str(), &end);
  if (field.empty() || *end != '\0' || printedNumber(v) != field) return std::nan("");
  return v;
}

// The frequency, nominal order and amplitude fields of a slot, as the traversal and the
// verification both print them: a line of the spectrum near the true frequency, the nominal order
// itself, and 0.2 to 0.275 of the true amplitude (a Hamming-windowed sinusoid reads 0.27 of it
// centred on a line, about 0.22 half-way between two, and a little less across the turn of the
// two moves). The frequency as read, NaN when it is not one of the spectrum's lines.
inline double expectSlotFields(std::string const& freq, std::string const& order,
                               std::string const& amp, SlotTruth const& truth, double freq_lines) {
  double const f = printedValue(freq);
  double const line = std::round(f / kBinHz) * kBinHz;
  EXPECT_EQ(freq, printedNumber(line)) << "not a line of the spectrum";
  EXPECT_LE(std::fabs(line - truth.freq_hz), freq_lines * kBinHz)
      << "frequency " << freq << ", true " << truth.freq_hz;
  EXPECT_EQ(order, std::to_string(truth.order));
  double const a = printedValue(amp);
  EXPECT_GE(a, 0.2 * truth.amplitude) << "amplitude " << amp << ", true " << truth.amplitude;
  EXPECT_LE(a, 0.275 * truth.amplitude) << "amplitude " << amp << ", true " << truth.amplitude;
  return freq == printedNumber(line) ? line : std::nan("");
}

// The four lines the traversal prints for the joint found at `arm`'s speed: that speed, then per
// slot the frequency, the measured order (that frequency over the motor's revolutions per
// second), the nominal order and the amplitude.
inline void expectTraversalLines(std::string const& block, JointTruthAt const& arm) {
  SCOPED_TRACE("traversal lines:\n" + block);
  std::vector<std::string> const lines = linesOf(block);
  ASSERT_EQ(lines.size(), 4u);
  std::string const j = std::to_string(arm.joint);
  EXPECT_EQ(lines[0], j + " max vib velo: " + printedNumber(arm.speed_rad_s));
  char const* const names[3] = {" first freq: ", " second freq: ", " third freq: "};
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(names[x]);
    std::vector<std::string> const f = fieldsAfter(lines[1 + x], j + names[x]);
    ASSERT_EQ(f.size(), 4u) << lines[1 + x];
    double const freq = expectSlotFields(f[0], f[2], f[3], arm.slots[x], arm.freq_lines);
    double const order = printedValue(f[1]);
    EXPECT_NEAR(order, freq / arm.revs_per_s, 1e-5 * order) << "measured order " << f[1];
  }
}

// What the verification applied to a slot, and the residual amplitude it must print: a value the
// test set (nothing measured), or none for one measured under that compensation.
struct VerifiedSlot {
  double phase;
  double current;
  std::optional<double> residual;
};

// The optima joint j was designed with, which the scans find; residuals measured.
inline std::array<VerifiedSlot, 3> designedOptima(unsigned j) {
  sim::testing::DesignedComponent const* const c = sim::testing::kDesignedArm[j].components;
  return {{{c[0].phase, c[0].current, std::nullopt},
           {c[1].phase, c[1].current, std::nullopt},
           {c[2].phase, c[2].current, std::nullopt}}};
}

// The result block the verification prints for the joint at `arm`'s speed: per slot the
// frequency, nominal order and amplitude the traversal found, the residual amplitude, then the
// compensation and its servo word (the phase in tenths from bit 10, the current in steps of 0.3
// from bit 7, the order less one below).
inline void expectVerificationLines(std::string const& block, JointTruthAt const& arm,
                                    std::array<VerifiedSlot, 3> const& applied) {
  SCOPED_TRACE("verification lines:\n" + block);
  std::vector<std::string> const lines = linesOf(block);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::to_string(arm.joint) + " optimum result: ");
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE("slot " + std::to_string(x));
    std::vector<std::string> const f = fieldsAfter(lines[1 + x], "");
    ASSERT_EQ(f.size(), 8u) << lines[1 + x];
    expectSlotFields(f[0], f[1], f[2], arm.slots[x], arm.freq_lines);
    if (applied[x].residual) {
      EXPECT_EQ(f[3], printedNumber(*applied[x].residual));
    } else {
      // The compensation leaves at most a tenth of the least the component may read.
      double const residual = printedValue(f[3]);
      EXPECT_GE(residual, 0.0) << f[3];
      EXPECT_LE(residual, 0.1 * 0.2 * arm.slots[x].amplitude) << f[3];
    }
    EXPECT_EQ(f[4], "") << "two blanks before the compensation";
    EXPECT_EQ(f[5], printedNumber(applied[x].phase));
    EXPECT_EQ(f[6], printedNumber(applied[x].current));
    long const phase_tenths = std::lround(applied[x].phase * 10.0);
    long const current_steps = std::lround(applied[x].current / 0.3);
    EXPECT_EQ(f[7], std::to_string(phase_tenths * 1024 + current_steps * 128 +
                                   static_cast<long>(arm.slots[x].order) - 1));
  }
}

}  // namespace vb::test
