// The model itself, stepped in-process: move timing, task states, the servo drive, the
// vibration components and their compensation, robot-state and motor-data faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "designed_arm.h"
#include "reference_identification.h"
#include "sim/RobotModel.h"

namespace vb::sim {
namespace {

// Degrees to radians: the model takes speeds and positions in radians, while the cases are written
// in degrees.
constexpr double kDeg = kPi / 180.0;
using testing::DesignedComponent;
using testing::DesignedJoint;
using testing::kDesignedArm;

// Result of one move as runMove sees it.
struct MoveResult {
  int ticks = 0;  // ticks until the first query that did not report running
  int32_t final_state = 0;
  double peak_speed = 0.0;
  double end_position = 0.0;
};

// Moves one joint by distance from where it stands, the others held, with acceleration 20 times
// the speed, and advances one tick per step. It stops at the first tick whose state is not
// Running; the million-tick bound ends a move that never finishes.
MoveResult runMove(RobotModel& m, int joint, double distance, double v) {
  std::vector<double> targets = m.positions();
  targets[joint] += distance;
  const int32_t id = m.movej2(targets, v, 20.0 * v);
  MoveResult r;
  for (; r.ticks < 1000000;) {
    m.advance();
    ++r.ticks;
    r.peak_speed = std::max(r.peak_speed, std::fabs(m.targetSpeeds()[joint]));
    // The state is queried after each advance, so ticks counts the advances up to and including
    // the one after which the task first stopped reporting Running.
    r.final_state = m.taskState(id);
    if (r.final_state != TaskState::ST_Running) break;
  }
  r.end_position = m.positions()[joint];
  return r;
}

// For 10 deg at 1 deg/s with acceleration 20 deg/s²: 10 / 1 + 1 / 20 = 10.05 s.
struct TimingCase {
  double distance_deg;
  double speed_deg_s;
  double duration_s;  // profile duration: d / v + v / a, or 2 sqrt(d / a) when v is never reached
};

class MoveTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MoveTiming, TakesTheTrapezoidalProfileDurationInSimulatedTime) {
  const TimingCase c = GetParam();
  RobotModel m;
  const double start = m.positions()[1];
  const MoveResult r = runMove(m, 1, c.distance_deg * kDeg, c.speed_deg_s * kDeg);
  EXPECT_EQ(r.final_state, TaskState::ST_Finished);
  // Finished from the first query at or after the end of the profile.
  EXPECT_EQ(r.ticks, static_cast<int>(std::ceil(c.duration_s / 0.004 - 1e-9)));  // 4 ms ticks
  EXPECT_NEAR(r.end_position, start + c.distance_deg * kDeg, 1e-12);
  const double v = c.speed_deg_s * kDeg;
  // The cruise speed is reached exactly; a triangle's peak falls between ticks.
  const double peak = std::min(v, std::sqrt(std::fabs(c.distance_deg * kDeg) * 20.0 * v));
  EXPECT_LE(r.peak_speed, peak + 1e-15);
  // The sampled peak may lag the true one by at most one tick of acceleration, a * 0.004.
  EXPECT_GE(r.peak_speed, peak - 20.0 * v * 0.004);
}

// Speeds 0.5 and 2 scale the cruise; the negative distance checks both directions take the same
// time. The last case lasts 2 sqrt(0.0005) ≈ 0.0447 s, that is 12 ticks.
INSTANTIATE_TEST_SUITE_P(Profiles, MoveTiming,
                         ::testing::Values(TimingCase{10.0, 1.0, 10.05},
                                           TimingCase{10.0, 0.5, 20.05},
                                           TimingCase{10.0, 2.0, 5.05},
                                           TimingCase{-10.0, 1.0, 10.05},
                                           // 0.01 deg at 1 deg/s and 20 deg/s^2: a triangle.
                                           TimingCase{0.01, 1.0, 2.0 * std::sqrt(0.01 / 20.0)}));

// After one tick the speed is 20 v * 0.004 = 0.08 v, negative for a move downward. After 21 ticks
// (0.084 s, past v / a = 0.05 s) it is exactly -v.
TEST(Motion, RampsAtTheGivenAccelerationAndReportsSignedTargetSpeeds) {
  RobotModel m;
  const double v = 1.0 * kDeg;
  std::vector<double> targets = m.positions();
  targets[3] -= 10.0 * kDeg;
  m.movej2(targets, v, 20.0 * v);
  m.advance();  // t = 0.004 into the move
  EXPECT_NEAR(m.targetSpeeds()[3], -20.0 * v * 0.004, 1e-15);
  for (int i = 0; i < 20; ++i) m.advance();
  EXPECT_NEAR(m.targetSpeeds()[3], -v, 1e-15);
  for (int j : {0, 1, 2, 4, 5}) EXPECT_EQ(m.targetSpeeds()[j], 0.0);
}

// Ids rise across kinds of task. Ids never issued, -1 among them, read Idle, and a servo set
// finishes at once under default settings.
TEST(Tasks, IdsAreFreshAndUnknownIdsReportZero) {
  RobotModel m;
  const int32_t a = m.setServoConfig(0, 43, 0);
  const int32_t b = m.applyServoConfig(0);
  std::vector<double> targets = m.positions();
  targets[0] += 0.01;
  const int32_t c = m.movej2(targets, 0.01, 0.2);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(m.taskState(c + 1), TaskState::ST_Idle);
  EXPECT_EQ(m.taskState(-1), TaskState::ST_Idle);
  EXPECT_EQ(m.taskState(a), TaskState::ST_Finished);
}

// 100 ticks is 0.4 s, still mid-move. The 3000 ticks after stop (12 s, past the 10.05 s the move
// would take) show the task stays Stopped and the joint stays put.
TEST(Tasks, StopHaltsTheJointWhereItStandsAndLeavesTheTaskStopped) {
  RobotModel m;
  std::vector<double> targets = m.positions();
  targets[2] += 10.0 * kDeg;
  const int32_t id = m.movej2(targets, kDeg, 20.0 * kDeg);
  for (int i = 0; i < 100; ++i) m.advance();
  EXPECT_EQ(m.taskState(id), TaskState::ST_Running);
  const double where = m.positions()[2];
  m.stop();
  for (int i = 0; i < 3000; ++i) m.advance();
  EXPECT_EQ(m.taskState(id), TaskState::ST_Stopped);
  EXPECT_EQ(m.positions()[2], where);
  EXPECT_EQ(m.targetSpeeds()[2], 0.0);
}

TEST(Tasks, ANewMoveInterruptsTheRunningOne) {
  RobotModel m;
  std::vector<double> targets = m.positions();
  targets[0] += 1.0 * kDeg;
  const int32_t first = m.movej2(targets, kDeg, 20.0 * kDeg);
  m.advance();
  targets[0] = m.positions()[0] - 1.0 * kDeg;
  // Issued one tick into the first move; the first reads Interrupt at once, before any further
  // advance.
  const int32_t second = m.movej2(targets, kDeg, 20.0 * kDeg);
  EXPECT_EQ(m.taskState(first), TaskState::ST_Interrupt);
  EXPECT_EQ(m.taskState(second), TaskState::ST_Running);
}

// A pause of motion: the running task reports 2 and the arm holds still for its span, then the
// move goes on where it stood and ends later by the pause.
TEST(Tasks, APauseHoldsTheMoveAndDelaysItsEnd) {
  RobotModel m;
  const double start = m.positions()[3];
  // A pause from 1 s lasting 2 s: 2 / 0.004 = 500 paused ticks.
  m.pauseMotionAt(1.0, 2.0);
  // The same move in a fresh model, whose tick count the paused move is compared against.
  const MoveResult unpaused = [] {
    RobotModel plain;
    return runMove(plain, 3, 2.0 * kDeg, kDeg);
  }();
  std::vector<double> targets = m.positions();
  targets[3] += 2.0 * kDeg;
  const int32_t id = m.movej2(targets, kDeg, 20.0 * kDeg);
  int ticks = 0;
  int paused = 0;
  double held = 0.0;
  for (; ticks < 10000; ++ticks) {
    m.advance();
    const int32_t state = m.taskState(id);
    if (state == TaskState::ST_Paused) {
      if (paused == 0) held = m.positions()[3];
      ++paused;
      EXPECT_EQ(m.positions()[3], held);
      EXPECT_EQ(m.targetSpeeds()[3], 0.0);
      // The servo still sees noise while held, so the error is only near 0.
      EXPECT_NEAR(m.velocityError(3), 0.0, 0.05);  // noise only
    } else if (state != TaskState::ST_Running) {
      EXPECT_EQ(state, TaskState::ST_Finished);
      break;
    }
  }
  EXPECT_EQ(paused, 500);
  EXPECT_NEAR(held, start + 1.0 * kDeg, 0.05 * kDeg);  // after 1 s at 1 deg/s
  // The loop breaks before its ++ticks, so ticks + 1 is the number of advances, counted the way
  // runMove counts them.
  EXPECT_EQ(ticks + 1, unpaused.ticks + paused);
  EXPECT_NEAR(m.positions()[3], start + 2.0 * kDeg, 1e-12);
  // One move only, so nothing overlaps.
  EXPECT_EQ(m.overlappingMoves(), 0);
}

// Moves that arrive while another motion task is alive (running or paused) are counted; a move
// after the task has ended, or been stopped, is not.
TEST(Tasks, MovesOverALiveTaskAreCounted) {
  RobotModel m;
  std::vector<double> targets = m.positions();
  auto move = [&](double deg) {
    targets[0] += deg * kDeg;
    return m.movej2(targets, kDeg, 20.0 * kDeg);
  };
  const int32_t first = move(0.1);
  while (m.taskState(first) == TaskState::ST_Running) m.advance();
  // The first task has finished, so this move is not counted.
  move(0.1);  // after the first ended
  m.advance();
  move(0.1);  // over a running one
  EXPECT_EQ(m.overlappingMoves(), 1);
  // The pause starts one tick from now; after two advances the running task is paused.
  m.pauseMotionAt(m.simTime() + 0.004, 1.0);
  m.advance();
  m.advance();
  move(0.1);  // over a paused one
  EXPECT_EQ(m.overlappingMoves(), 2);
  // stop ends the live task, so the next move lands on none and the count stays 2.
  m.stop();
  move(0.1);  // after a stop
  EXPECT_EQ(m.overlappingMoves(), 2);
}

TEST(Tasks, InvalidMotionArgumentsGiveAnErrorTask) {
  RobotModel m;
  const std::vector<double> ok = m.positions();
  const std::vector<double> nan = {0, 0, NAN, 0, 0, 0};
  // Empty and two-value target lists, a NaN, zero speed and negative acceleration: each gives a
  // task already in Error without any advance.
  EXPECT_EQ(m.taskState(m.movej2({}, 0.01, 0.2)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.movej2({0.0, 0.0}, 0.01, 0.2)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.movej2(nan, 0.01, 0.2)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.movej2(ok, 0.0, 0.2)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.movej2(ok, 0.01, -1.0)), TaskState::ST_Error);
  // Joints 6 and -1 lie outside the six; setServoFileParam reports its joint 7 with -1 and stores
  // no parameter.
  EXPECT_EQ(m.taskState(m.setServoConfig(6, 43, 1)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.applyServoConfig(-1)), TaskState::ST_Error);
  EXPECT_EQ(m.setServoFileParam(7, 43, "VB_PARAM_1", 1.0), -1);
  EXPECT_TRUE(m.fileParams().empty());
}

TEST(Faults, TheNthMotionTaskOfAJointEndsInErrorWithoutMoving) {
  RobotModel m;
  // Only the second motion task touching joint 4 fails; the first and third run normally.
  m.failTask(4, TaskKind::Motion, 2);
  const double start = m.positions()[4];
  EXPECT_EQ(runMove(m, 4, 0.5 * kDeg, kDeg).final_state, TaskState::ST_Finished);
  const double after_first = m.positions()[4];
  const MoveResult failed = runMove(m, 4, 0.5 * kDeg, kDeg);
  EXPECT_EQ(failed.final_state, TaskState::ST_Error);
  // The failed task is in Error after the first tick, and the joint has not moved.
  EXPECT_EQ(failed.ticks, 1);
  EXPECT_EQ(m.positions()[4], after_first);
  EXPECT_EQ(runMove(m, 4, -0.5 * kDeg, kDeg).final_state, TaskState::ST_Finished);
  EXPECT_NEAR(m.positions()[4], start, 1e-12);
  EXPECT_EQ(m.taskCount(4, TaskKind::Motion), 3);
  EXPECT_EQ(m.taskCount(3, TaskKind::Motion), 0);  // joints that do not move do not count it
}

// Only joint 1's second servo task fails. setServoConfig stores into pending and applyServoConfig
// makes pending values active, so 111 is active, 222 was never stored, and joint 0's 333 still
// waits in pending.
TEST(Faults, TheNthServoTaskOfAJointEndsInErrorAndChangesNothing) {
  RobotModel m;
  m.failTask(1, TaskKind::Servo, 2);
  EXPECT_EQ(m.taskState(m.setServoConfig(1, 43, 111)), TaskState::ST_Finished);
  EXPECT_EQ(m.taskState(m.setServoConfig(1, 45, 222)), TaskState::ST_Error);
  EXPECT_EQ(m.taskState(m.setServoConfig(0, 45, 333)), TaskState::ST_Finished);  // another joint
  EXPECT_EQ(m.taskState(m.applyServoConfig(1)), TaskState::ST_Finished);
  EXPECT_EQ(m.activeServoParam(1, 43), 111);
  EXPECT_EQ(m.activeServoParam(1, 45), std::nullopt);
  EXPECT_EQ(m.activeServoParam(0, 45), std::nullopt);  // set but not applied
  EXPECT_EQ(m.pendingServoParam(0, 45), 333);
}

TEST(Faults, TasksThatNeverFinishKeepReportingRunning) {
  RobotModel m;
  // While on, tasks stay Running and servo sets store nothing, yet the joint still moves to its
  // target; turning it off lets new tasks finish.
  m.setTasksNeverFinish(true);
  const int32_t set = m.setServoConfig(0, 43, 5);
  EXPECT_EQ(m.taskState(set), TaskState::ST_Running);
  EXPECT_EQ(m.pendingServoParam(0, 43), std::nullopt);
  std::vector<double> targets = m.positions();
  targets[0] += 0.1 * kDeg;
  const int32_t id = m.movej2(targets, kDeg, 20.0 * kDeg);
  for (int i = 0; i < 5000; ++i) m.advance();
  EXPECT_EQ(m.taskState(id), TaskState::ST_Running);
  EXPECT_NEAR(m.positions()[0], targets[0], 1e-12);  // the joint itself still arrives
  m.setTasksNeverFinish(false);
  EXPECT_EQ(m.taskState(m.setServoConfig(0, 43, 6)), TaskState::ST_Finished);
}

TEST(Faults, ServoTasksFinishAfterTheConfiguredNumberOfQueries) {
  RobotModel m;
  // The first two queries report Running; the third finishes the task and only then stores 77 in
  // pending. Later queries stay Finished.
  m.setServoTaskQueries(2);
  const int32_t id = m.setServoConfig(2, 26, 77);
  EXPECT_EQ(m.taskState(id), TaskState::ST_Running);
  EXPECT_EQ(m.taskState(id), TaskState::ST_Running);
  EXPECT_EQ(m.pendingServoParam(2, 26), std::nullopt);
  EXPECT_EQ(m.taskState(id), TaskState::ST_Finished);
  EXPECT_EQ(m.pendingServoParam(2, 26), 77);
  EXPECT_EQ(m.taskState(id), TaskState::ST_Finished);
}

TEST(Faults, RobotStateListsTakeEffectAtTheirSimulatedTime) {
  RobotModel m;
  // At 4 ms a tick, 0.4 s is tick 100 and 0.8 s is tick 200; until tick 100 the list keeps its
  // starting value {6, 0, 5, 1}.
  m.setRobotStateAt(0.4, {4, 0});
  m.setRobotStateAt(0.8, {});
  m.advance();
  EXPECT_EQ(m.robotState(), (std::vector<int8_t>{6, 0, 5, 1}));
  while (m.ticks() < 99) m.advance();
  EXPECT_EQ(m.robotState(), (std::vector<int8_t>{6, 0, 5, 1}));
  m.advance();  // t = 0.4
  EXPECT_EQ(m.robotState(), (std::vector<int8_t>{4, 0}));
  while (m.ticks() < 200) m.advance();
  EXPECT_TRUE(m.robotState().empty());
}

TEST(MotorData, ListsFollowTheJointsAndTheConfiguredLength) {
  RobotModel m;
  ASSERT_EQ(m.polePairs().size(), 6u);
  ASSERT_EQ(m.statorSlots().size(), 6u);
  ASSERT_EQ(m.axisRatios().size(), 6u);
  for (int j = 0; j < kJoints; ++j) {
    SCOPED_TRACE("joint " + std::to_string(j));
    EXPECT_EQ(m.polePairs()[j], kDesignedArm[j].pole_pairs);
    EXPECT_EQ(m.statorSlots()[j], kDesignedArm[j].stator_slots);
    EXPECT_EQ(m.axisRatios()[j], kDesignedArm[j].gear_ratio);
  }
  // Length 3 keeps the first three joints; 8 pads with 0 past the six; 0 empties all three lists.
  m.setMotorDataLength(3);
  EXPECT_EQ(m.axisRatios(), (std::vector<int16_t>{160, 110, 195}));
  m.setMotorDataLength(8);
  EXPECT_EQ(m.statorSlots().size(), 8u);
  EXPECT_EQ(m.statorSlots()[6], 0);
  m.setMotorDataLength(0);
  EXPECT_TRUE(m.polePairs().empty());
}

TEST(Defaults, JointsDifferFromEachOtherAndFromTheProgramsMotorDefaults) {
  const auto joints = defaultJoints();
  int differing = 0;
  for (int j = 0; j < kJoints; ++j) {
    const auto& a = joints[j];
    // Each joint must differ from the triple 8, 18, 101 in at least one field, and no two joints
    // may share all three fields.
    differing += a.pole_pairs != 8 || a.stator_slots != 18 || a.gear_ratio != 101;
    for (int k = j + 1; k < kJoints; ++k) {
      const auto& b = joints[k];
      EXPECT_FALSE(a.pole_pairs == b.pole_pairs && a.stator_slots == b.stator_slots &&
                   a.gear_ratio == b.gear_ratio);
    }
  }
  EXPECT_EQ(differing, kJoints);
}

TEST(ServoWord, EncodesAsTheTestWritesIt) {
  // By the layout decodeWord reads: phase 12 << 10 = 12288, current 0.6 / 0.3 = 2, 2 << 7 = 256,
  // order 8 - 1 = 7, sum 12551. Likewise 61440 + 896 + 17 = 62353.
  EXPECT_EQ(encodeServoWord(8, 1.2, 0.6), 12551u);
  EXPECT_EQ(encodeServoWord(18, 6.0, 2.1), 62353u);
  EXPECT_EQ(encodeServoWord(16, 0.0, 0.0), 15u);
  EXPECT_EQ(encodeServoWord(8, 0.0, 2.4), 1031u);
}

// The truth is the designed arm: each joint's worst speed, its order frequencies there
// (o * r * v / 360 with v in deg/s), and optimum words that decode to the designed phase and
// current of their order.
TEST(Truth, IsTheDesignedArmAndWordsDecodeToTheOptimum) {
  RobotModel m;
  const auto truth = m.groundTruth();
  for (int j = 0; j < kJoints; ++j) {
    SCOPED_TRACE("joint " + std::to_string(j));
    const JointTruth& t = truth[j];
    const DesignedJoint& d = kDesignedArm[j];
    EXPECT_DOUBLE_EQ(t.worst_speed_deg_s, d.worst_speed_deg_s);
    EXPECT_NEAR(t.worst_speed_rad_s, d.worst_speed_deg_s * kPi / 180.0, 1e-12);
    ASSERT_EQ(t.components.size(), 3u);
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE("slot " + std::to_string(x));
      const ComponentTruth& c = t.components[x];
      const DesignedComponent& e = d.components[x];
      EXPECT_EQ(c.order, e.order);
      // For joint 0, order 4: 4 * 160 * 1.1 / 360 ≈ 1.956 Hz.
      EXPECT_NEAR(c.frequency_hz,
                  testing::orderFrequencyHz(e.order, d.gear_ratio, d.worst_speed_deg_s), 1e-9);
      EXPECT_NEAR(c.optimum_phase, e.phase, 1e-12);
      EXPECT_NEAR(c.optimum_current, e.current, 1e-12);
      const testing::DecodedWord w = testing::decodeWord(c.servo_word);
      EXPECT_EQ(w.order, e.order);
      EXPECT_NEAR(w.phase, e.phase, 1e-12);
      EXPECT_NEAR(w.current, e.current, 1e-12);
    }
  }
}

// Velocity-error samples of the cruise part of one move of joint j at speed v (no ramps).
std::vector<double> cruiseSamples(RobotModel& m, int j, double v, size_t count) {
  // A 10 degree move with acceleration 20 v. Only ticks whose target speed equals v exactly, the
  // cruise, are kept, as velocity error in deg/s.
  std::vector<double> targets = m.positions();
  targets[j] += 10.0 * kDeg;
  m.movej2(targets, v, 20.0 * v);
  std::vector<double> out;
  // The cruise must hold count samples or this never ends. At 1 deg/s it lasts 10 - 0.05 = 9.95 s,
  // 2487 ticks, enough for 2048.
  while (out.size() < count) {
    m.advance();
    if (std::fabs(m.targetSpeeds()[j]) == v) {
      out.push_back((m.actualSpeeds()[j] - m.targetSpeeds()[j]) / kDeg);
    }
  }
  // Leaves the model stopped after the samples are taken.
  m.stop();
  return out;
}

// Spectrum of joint 5's 10 degree move at 1 deg/s (its worst speed): the three largest peaks are
// its components, at o * r * |w| / (2 pi), reading 0.27 of H * A (Hamming-windowed, one-sided).
TEST(Spectrum, ShowsTheDesignedComponentsAtTheDesignedFrequencies) {
  RobotModel m;
  const int j = 5;
  const JointTruth truth = m.groundTruth()[j];
  ASSERT_DOUBLE_EQ(truth.worst_speed_deg_s, 1.0);
  const testing::Spectrum s =
      testing::meanAmplitudeSpectrum(cruiseSamples(m, j, kDeg, 2048), kControlPeriod);
  std::vector<size_t> peaks = testing::localMaxima(s.amp);
  std::sort(peaks.begin(), peaks.end(), [&](size_t a, size_t b) { return s.amp[a] > s.amp[b]; });
  ASSERT_GE(peaks.size(), 3u);
  std::vector<size_t> top(peaks.begin(), peaks.begin() + 3);
  std::sort(top.begin(), top.end());
  for (int x = 0; x < 3; ++x) {
    const ComponentTruth& c = truth.components[x];
    // Ratio 176 at 1 deg/s: orders 3, 6 and 12 give 1.467, 2.933 and 5.867 Hz.
    const double f = testing::orderFrequencyHz(kDesignedArm[j].components[x].order, 176, 1.0);
    // After sorting by bin, the x-th largest peak must be the bin nearest the x-th component's
    // frequency.
    EXPECT_EQ(top[x], static_cast<size_t>(std::lround(f / s.bin_hz)));
    EXPECT_NEAR(s.amp[top[x]], 0.27 * c.amplitude_deg_s, 0.01 * c.amplitude_deg_s);
  }
  // Between the components the spectrum is the noise floor.
  const double floor = s.amp[(top[0] + top[1]) / 2 + 1];
  EXPECT_LT(floor, 0.01 * s.amp[top[0]]);
}

struct Compensation {
  int joint;
  int slot;
};

class CompensationAtTruth : public ::testing::TestWithParam<Compensation> {};

// The true phase and current in the slot's servo parameter remove at least 95% of the
// component; the same word with the phase half a turn off doubles it.
TEST_P(CompensationAtTruth, RemovesAtLeast95PercentOfTheComponent) {
  const auto [j, x] = GetParam();
  // Slot x is written through parameter id ids[x].
  const int ids[3] = {43, 45, 26};
  // Each run builds its own model, so the runs share no compensation. The amplitude is read at the
  // component's true frequency, from 1024 cruise samples at the joint's worst speed.
  auto amplitude = [&](std::optional<uint32_t> word) {
    RobotModel m;
    const ComponentTruth c = m.groundTruth()[j].components[x];
    if (word) {
      m.setServoConfig(j, ids[x], static_cast<int32_t>(*word));
      m.applyServoConfig(j);
    }
    const double v = m.groundTruth()[j].worst_speed_rad_s;
    return testing::amplitudeAt(
        testing::meanAmplitudeSpectrum(cruiseSamples(m, j, v, 1024), kControlPeriod),
        c.frequency_hz);
  };
  const ComponentTruth c = RobotModel().groundTruth()[j].components[x];
  const double bare = amplitude(std::nullopt);
  const double compensated = amplitude(c.servo_word);
  // The phase turned by pi and wrapped into [0, 2 pi): the same amount of compensation, now in
  // phase with the component, adds to it instead of removing it.
  const double reversed = amplitude(
      encodeServoWord(c.order, std::fmod(c.optimum_phase + kPi, 2.0 * kPi), c.optimum_current));
  EXPECT_LT(compensated, 0.05 * bare);
  EXPECT_NEAR(reversed, 2.0 * bare, 0.1 * bare);
}

// Six joints times three slots: 18 cases.
std::vector<Compensation> everyComponent() {
  std::vector<Compensation> out;
  for (int j = 0; j < kJoints; ++j) {
    for (int x = 0; x < 3; ++x) out.push_back({j, x});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(DefaultArm, CompensationAtTruth, ::testing::ValuesIn(everyComponent()));

struct WordCase {
  const char* name;
  std::vector<std::pair<int, int32_t>> writes;  // param id, word, applied in one go
  double expected_ratio;                        // component 0 of joint 0 against no compensation
};

class WordEffect : public ::testing::TestWithParam<WordCase> {};

// Joint 0's pole-pair component (order 4, p* 1.6, c* 0.9) under various words; the component's
// amplitude is compared with the uncompensated one, noise-free so the ratio is exact.
TEST_P(WordEffect, ActsOnlyOnTheOrderItNames) {
  const WordCase& w = GetParam();
  SimConfig config;
  // Without noise, the ratio of amplitudes depends only on the words written.
  config.noise_deg_s = 0.0;
  auto amplitude = [&](const std::vector<std::pair<int, int32_t>>& writes) {
    RobotModel m(config);
    for (const auto& [id, word] : writes) {
      // Each write is applied at once, so a later write to the same id replaces the earlier one.
      m.setServoConfig(0, id, word);
      m.applyServoConfig(0);
    }
    const double f = m.groundTruth()[0].components[0].frequency_hz;
    return testing::amplitudeAt(
        testing::meanAmplitudeSpectrum(
            cruiseSamples(m, 0, m.groundTruth()[0].worst_speed_rad_s, 1024), kControlPeriod),
        f);
  };
  EXPECT_NEAR(amplitude(w.writes) / amplitude({}), w.expected_ratio, 0.02) << w.name;
}

// kHalf4 carries 0.3 of the true 0.9: alone it leaves 1 - 0.3 / 0.9 = 2/3 of the component, and in
// two parameters 1 - 0.6 / 0.9 = 1/3.
const int32_t kTrue4 = static_cast<int32_t>(encodeServoWord(4, 1.6, 0.9));
const int32_t kHalf4 = static_cast<int32_t>(encodeServoWord(4, 1.6, 0.3));

INSTANTIATE_TEST_SUITE_P(
    Words, WordEffect,
    ::testing::Values(WordCase{"true word", {{43, kTrue4}}, 0.0},
                      WordCase{"a third of the current", {{43, kHalf4}}, 2.0 / 3.0},
                      WordCase{"in another parameter", {{26, kTrue4}}, 0.0},
                      WordCase{
                          "split over two parameters", {{43, kHalf4}, {45, kHalf4}}, 1.0 / 3.0},
                      WordCase{"an order the joint lacks",
                               {{43, static_cast<int32_t>(encodeServoWord(5, 1.6, 0.9))}},
                               1.0},
                      WordCase{"cleared by word 0", {{43, kTrue4}, {43, 0}}, 1.0},
                      WordCase{"another order's word",
                               {{43, static_cast<int32_t>(encodeServoWord(8, 1.6, 0.9))}},
                               1.0}),
    [](::testing::TestParamInfo<WordCase> const& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(Noise, IsSeededAndTheSameForTheSameSeed) {
  // The joint stands still for 50 ticks, so the actual speed is noise alone.
  auto speeds = [](uint64_t seed) {
    SimConfig c;
    c.seed = seed;
    RobotModel m(c);
    std::vector<double> out;
    for (int i = 0; i < 50; ++i) {
      m.advance();
      out.push_back(m.actualSpeeds()[0]);
    }
    return out;
  };
  EXPECT_EQ(speeds(7), speeds(7));
  EXPECT_NE(speeds(7), speeds(8));
  const auto standing = speeds(7);
  double sum2 = 0.0;
  for (double s : standing) sum2 += s * s;
  EXPECT_GT(sum2, 0.0);
  // The RMS must be above zero and below five times the stated sigma of 0.005 deg/s.
  EXPECT_LT(std::sqrt(sum2 / standing.size()) / kDeg, 5.0 * 0.005);  // sigma 0.005 deg/s
}

}  // namespace
}  // namespace vb::sim
