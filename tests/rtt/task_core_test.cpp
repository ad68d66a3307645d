/*
 * Tests the life cycle of RTT::TaskContext through Probe, a task whose hooks append their names to
 * a string and can be made to return false or throw. The parameterized Transitions test applies a
 * table of operations to a Probe driven by a SlaveActivity. After each step it checks the returned
 * value, the state and every state predicate against the expected state, and it compares the hook
 * record once at the end. The remaining tests step updates by hand with SlaveActivity::execute,
 * check when an activity gets deleted, and check that Logger::In prints nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <rtt/Logger.hpp>
#include <rtt/TaskContext.hpp>
#include <rtt/extras/SlaveActivity.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using State = RTT::base::TaskCore::TaskState;
using RTT::base::TaskCore;

// A task that logs its hooks and fails them on request.
class Probe : public RTT::TaskContext {
 public:
  // The initial state is passed straight to TaskContext, so each table row can start from
  // PreOperational, Stopped or another state.
  explicit Probe(State initial = PreOperational) : TaskContext("probe", initial) {}
  // Calling stop here, while Probe is still the dynamic type, lets a running task reach Probe's
  // stopHook override rather than the base one.
  ~Probe() override { stop(); }

  bool configure_ok = true;
  bool start_ok = true;
  // Compared with each name that note receives; a match throws after that name is recorded.
  std::string throw_in;     // name of a hook that throws
  // Compared after the increment, so the first update compares 1. With 2, the second update
  // throws.
  int throw_at_update = 0;  // update number that throws, 0 for none
  // Lifecycle hook names in call order, separated by single spaces, for example "configure start
  // stop".
  std::string hooks;
  // Counts every updateHook call, including one that throws, because the increment comes before
  // the comparison.
  std::atomic<int> updates{0};

 protected:
  // note runs first and either returns true or throws, so the hook is recorded even when
  // configure_ok makes it fail.
  bool configureHook() override { return note("configure") && configure_ok; }
  bool startHook() override { return note("start") && start_ok; }
  void stopHook() override { note("stop"); }
  void cleanupHook() override { note("cleanup"); }
  // Not recorded in hooks, so the expected hook strings list only configure, start, stop and
  // cleanup.
  void updateHook() override {
    if (++updates == throw_at_update) throw std::runtime_error("update failed");
  }

 private:
  // Appends before it may throw, so a throwing hook still appears in hooks; only the first name
  // goes in without a leading space.
  bool note(const std::string& hook) {
    hooks += hooks.empty() ? hook : " " + hook;
    if (throw_in == hook) throw std::runtime_error(hook + " failed");
    return true;
  }
};

enum class Op { Configure, Start, Stop, Cleanup, Recover, Error };

struct Step {
  Op op;
  bool result;  // ignored for Error, which returns nothing
  // The state expected after the operation; it also fixes the expected values of isRunning,
  // isConfigured, inException and inRunTimeError.
  State after;
};

struct TransitionCase {
  const char* name;
  State initial;
  bool configure_ok;
  bool start_ok;
  // Copied into Probe::throw_in; hooks is the full expected record after all steps.
  const char* throw_in;
  std::vector<Step> steps;
  const char* hooks;
};

// Maps each Op to the TaskCore call of the same name and returns its result. Error gives false
// only because error() returns nothing; the final return covers values outside the enum.
bool apply(Probe& t, Op op) {
  switch (op) {
    case Op::Configure:
      return t.configure();
    case Op::Start:
      return t.start();
    case Op::Stop:
      return t.stop();
    case Op::Cleanup:
      return t.cleanup();
    case Op::Recover:
      return t.recover();
    case Op::Error:
      t.error();
      return false;
  }
  return false;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, FollowTheTable) {
  const TransitionCase& c = GetParam();
  Probe task(c.initial);
  task.configure_ok = c.configure_ok;
  task.start_ok = c.start_ok;
  task.throw_in = c.throw_in;
  // setActivity takes the activity over; OwnsItsActivity shows the task deleting it. The 0.004 is
  // the period later read back through getPeriod.
  auto* slave = new RTT::extras::SlaveActivity(0.004);
  ASSERT_TRUE(task.setActivity(slave));
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // Failures inside the loop carry the step index, so a failed row points at the step that broke
    // it.
    SCOPED_TRACE("step " + std::to_string(i));
    const bool r = apply(task, s.op);
    if (s.op != Op::Error) {
      EXPECT_EQ(r, s.result);
    }
    EXPECT_EQ(task.getTaskState(), s.after);
    // RunTimeError counts as running. With Running and RunTimeError, configured also includes
    // Stopped, but not PreOperational or Exception.
    const bool running = s.after == TaskCore::Running || s.after == TaskCore::RunTimeError;
    EXPECT_EQ(task.isRunning(), running);
    EXPECT_EQ(task.isConfigured(), running || s.after == TaskCore::Stopped);
    EXPECT_EQ(task.inException(), s.after == TaskCore::Exception);
    EXPECT_EQ(task.inRunTimeError(), s.after == TaskCore::RunTimeError);
    // The activity runs exactly while the task does.
    EXPECT_EQ(slave->isRunning(), running);
  }
  // Only hooks that actually ran appear here, so refused operations leave no trace in this string.
  EXPECT_EQ(task.hooks, c.hooks);
}

// Short names that keep each table row on one line.
constexpr State kPre = TaskCore::PreOperational;
constexpr State kStopped = TaskCore::Stopped;
constexpr State kRunning = TaskCore::Running;
constexpr State kRunTimeError = TaskCore::RunTimeError;
constexpr State kException = TaskCore::Exception;

// A refused operation returns false, keeps the state and calls no hook. In FullLifeCycle, start,
// stop and cleanup in PreOperational, and configure, start and cleanup while Running, add nothing,
// which leaves "configure start stop configure cleanup". A task built as Running behaves as
// Stopped. error() in Stopped does nothing, and recover from RunTimeError returns to Running
// without hooks. A throwing hook moves the task to Exception, from which only recover leads on, to
// PreOperational.
INSTANTIATE_TEST_SUITE_P(
    TaskCore, Transitions,
    ::testing::Values(TransitionCase{"FullLifeCycle",
                                     kPre,
                                     true,
                                     true,
                                     "",
                                     {{Op::Start, false, kPre},
                                      {Op::Stop, false, kPre},
                                      {Op::Cleanup, false, kPre},
                                      {Op::Configure, true, kStopped},
                                      {Op::Start, true, kRunning},
                                      {Op::Configure, false, kRunning},
                                      {Op::Start, false, kRunning},
                                      {Op::Cleanup, false, kRunning},
                                      {Op::Stop, true, kStopped},
                                      {Op::Stop, false, kStopped},
                                      {Op::Configure, true, kStopped},
                                      {Op::Cleanup, true, kPre},
                                      {Op::Cleanup, false, kPre}},
                                     "configure start stop configure cleanup"},
                      TransitionCase{"ConfigureHookFalseStaysPreOperational",
                                     kPre,
                                     false,
                                     true,
                                     "",
                                     {{Op::Configure, false, kPre}, {Op::Start, false, kPre}},
                                     "configure"},
                      TransitionCase{"FailedReconfigureFallsBackToPreOperational",
                                     kStopped,
                                     false,
                                     true,
                                     "",
                                     {{Op::Configure, false, kPre}},
                                     "configure"},
                      TransitionCase{"StoppedStartsWithoutConfigure",
                                     kStopped,
                                     true,
                                     true,
                                     "",
                                     {{Op::Start, true, kRunning}, {Op::Stop, true, kStopped}},
                                     "start stop"},
                      TransitionCase{"StartHookFalseStaysStopped",
                                     kStopped,
                                     true,
                                     false,
                                     "",
                                     {{Op::Start, false, kStopped}},
                                     "start"},
                      TransitionCase{"OtherInitialStatesAreStopped",
                                     TaskCore::Running,
                                     true,
                                     true,
                                     "",
                                     {{Op::Start, true, kRunning}},
                                     "start"},
                      TransitionCase{"RunTimeErrorRecovers",
                                     kStopped,
                                     true,
                                     true,
                                     "",
                                     {{Op::Error, false, kStopped},
                                      {Op::Recover, false, kStopped},
                                      {Op::Start, true, kRunning},
                                      {Op::Error, false, kRunTimeError},
                                      {Op::Start, false, kRunTimeError},
                                      {Op::Recover, true, kRunning},
                                      {Op::Recover, false, kRunning},
                                      {Op::Error, false, kRunTimeError},
                                      {Op::Stop, true, kStopped}},
                                     "start stop"},
                      TransitionCase{"ThrowingConfigureHookIsException",
                                     kPre,
                                     true,
                                     true,
                                     "configure",
                                     {{Op::Configure, false, kException},
                                      {Op::Start, false, kException},
                                      {Op::Cleanup, false, kException},
                                      {Op::Recover, true, kPre}},
                                     "configure"},
                      TransitionCase{"ThrowingStartHookIsException",
                                     kStopped,
                                     true,
                                     true,
                                     "start",
                                     {{Op::Start, false, kException}},
                                     "start"},
                      TransitionCase{"ThrowingStopHookIsException",
                                     kStopped,
                                     true,
                                     true,
                                     "stop",
                                     {{Op::Start, true, kRunning}, {Op::Stop, false, kException}},
                                     "start stop"}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

// execute returns true and runs exactly one updateHook only while the task is started; before
// configure, after configure alone, and after stop it returns false.
TEST(SlaveActivity, StepsOneUpdatePerExecuteWhileRunning) {
  Probe task;
  auto* slave = new RTT::extras::SlaveActivity(0.004);
  ASSERT_TRUE(task.setActivity(slave));
  EXPECT_EQ(task.getPeriod(), 0.004);
  EXPECT_FALSE(slave->execute());
  ASSERT_TRUE(task.configure());
  EXPECT_FALSE(slave->execute());  // configured but not started
  // updates is atomic and compares through its conversion to int.
  EXPECT_EQ(task.updates, 0);

  ASSERT_TRUE(task.start());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(slave->execute());
    EXPECT_EQ(task.updates, i);
  }
  ASSERT_TRUE(task.stop());
  EXPECT_FALSE(slave->execute());
  EXPECT_EQ(task.updates, 3);
}

// The second update throws, so the task enters Exception. The later executes still return true,
// yet run no updateHook, which keeps updates at 2.
TEST(SlaveActivity, ExceptionFromUpdateHookEndsUpdatesNotTheActivity) {
  Probe task;
  task.throw_at_update = 2;
  auto* slave = new RTT::extras::SlaveActivity();
  ASSERT_TRUE(task.setActivity(slave));
  ASSERT_TRUE(task.configure());
  ASSERT_TRUE(task.start());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(slave->execute());
  EXPECT_EQ(task.updates, 2);
  EXPECT_EQ(task.getTaskState(), TaskCore::Exception);

  EXPECT_FALSE(task.stop());  // stops the activity, stays in Exception
  EXPECT_FALSE(slave->isRunning());
  EXPECT_EQ(task.getTaskState(), TaskCore::Exception);
  // No "stop" follows, so stop from Exception halts the activity without calling stopHook.
  EXPECT_EQ(task.hooks, "configure start");

  // Recovered, it needs a new configuration and then runs again.
  ASSERT_TRUE(task.recover());
  EXPECT_EQ(task.getTaskState(), TaskCore::PreOperational);
  ASSERT_TRUE(task.configure());
  ASSERT_TRUE(task.start());
  EXPECT_TRUE(slave->execute());
  // The counter goes on from 2 rather than restarting, since the same Probe is reused.
  EXPECT_EQ(task.updates, 3);
}

// Sets the referred flag when destroyed, letting a test see exactly when an activity is deleted.
class Tracked : public RTT::extras::SlaveActivity {
 public:
  explicit Tracked(bool& gone) : gone_(gone) {}
  ~Tracked() override { gone_ = true; }

 private:
  // A reference, so the flag must outlive the activity; each test declares its flags before the
  // task's scope.
  bool& gone_;
};

// A task deletes its activity when a new one replaces it and when the task itself is destroyed. An
// activity refused while running stays with the caller.
TEST(TaskContext, OwnsItsActivity) {
  bool first_gone = false;
  bool second_gone = false;
  {
    Probe task;
    EXPECT_EQ(task.getName(), "probe");
    EXPECT_EQ(task.getPeriod(), 0.0);
    auto* first = new Tracked(first_gone);
    ASSERT_TRUE(task.setActivity(first));
    EXPECT_EQ(task.getActivity(), first);

    ASSERT_TRUE(task.configure());
    ASSERT_TRUE(task.start());
    bool refused_gone = false;
    // Lives on the stack, so this test depends on the refused setActivity not taking it over.
    Tracked refused(refused_gone);
    EXPECT_FALSE(task.setActivity(&refused));  // not while running; the caller keeps it
    EXPECT_EQ(task.getActivity(), first);
    ASSERT_TRUE(task.stop());

    auto* second = new Tracked(second_gone);
    ASSERT_TRUE(task.setActivity(second));
    // Replacing the activity deletes the former one at once, not at the task's destruction.
    EXPECT_TRUE(first_gone);
    EXPECT_FALSE(second_gone);
    ASSERT_TRUE(task.start());
    EXPECT_TRUE(second->execute());
    EXPECT_EQ(task.updates, 1);
  }
  // Leaving the scope destroyed the task, and with it the second activity.
  EXPECT_TRUE(second_gone);
}

// Built as Stopped, the task starts and stops with no activity set, so the calls need no activity
// behind them.
TEST(TaskContext, StartsWithoutActivity) {
  Probe task(TaskCore::Stopped);
  EXPECT_TRUE(task.start());
  EXPECT_TRUE(task.stop());
}

// Entering and leaving a Logger::In scope writes nothing to standard output or standard error.
TEST(Logger, InPrintsNothing) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  { RTT::Logger::In in("probe::main()"); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
