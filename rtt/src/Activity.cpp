/*
 * Runs a periodic pthread that sleeps to absolute CLOCK_MONOTONIC deadlines and calls the runner's
 * step() once per cycle. start() creates the thread, trying SCHED_FIFO first and falling back to
 * default scheduling. stop() asks the loop to end and joins it, or from inside the loop only
 * raises the flags. loop() calls initialize() once, runs the sleep-step-record cycle until a stop
 * request is seen on waking, then calls finalize(). Only the loop's record() writes the figures,
 * and cycles_ is published last so that readers on any thread see consistent values.
 */
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <rtt/Activity.hpp>

namespace RTT {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

void sleepUntil(std::int64_t deadline_ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
  t.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
  // A signal could end the sleep early, so it is retried; the time is absolute, so each retry
  // still aims at the same deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// The activity whose thread this is, so that stop() and join() know when they run in it.
thread_local const Activity* current = nullptr;

void raiseMax(std::atomic<std::int64_t>& max, std::int64_t value) {
  // A plain load and store is enough here only because record(), on the activity's thread, is the
  // single writer.
  if (value > max.load(std::memory_order_relaxed)) max.store(value, std::memory_order_relaxed);
}

}  // namespace

Activity::Activity(int scheduler, int priority, Seconds period, base::RunnableInterface* r,
                   const std::string& name)
    : ActivityInterface(r),
      scheduler_(scheduler),
      priority_(priority),
      period_(period),
      name_(name),
      histogram_(std::make_unique<std::atomic<std::uint32_t>[]>(kBins)) {}

Activity::Activity(int scheduler, int priority, Seconds period, const std::string& name)
    : Activity(scheduler, priority, period, nullptr, name) {}

Activity::Activity(int priority, Seconds period, base::RunnableInterface* r,
                   const std::string& name)
    : Activity(ORO_SCHED_RT, priority, period, r, name) {}

Activity::~Activity() { stop(); }

bool Activity::isRunning() const { return running_.load(std::memory_order_acquire); }

bool Activity::start() {
  // From its own thread a start would run a second thread beside this one, never joined.
  if (current == this || isRunning() || !(period_ > 0.0)) return false;
  // The old thread is joined before the reset, so its last record() cannot land in the fresh
  // figures.
  join();  // a thread that stopped itself
  resetFigures();
  stop_requested_.store(false, std::memory_order_relaxed);
  // Set before the thread exists, so a stop() right after start() returns sees it running, and
  // loop()'s own false after a failed initialize() is never overwritten.
  running_.store(true, std::memory_order_release);

  int err = -1;
  if (scheduler_ == ORO_SCHED_RT) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param param{};
    // With the usual Linux range 1..99, priority 0 becomes 1 and 120 becomes 99.
    param.sched_priority = std::clamp(priority_, sched_get_priority_min(SCHED_FIFO),
                                      sched_get_priority_max(SCHED_FIFO));
    // Without explicit scheduling the new thread inherits the creator's policy and ignores the
    // attributes set below.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    err = pthread_create(&thread_, &attr, &Activity::entry, this);
    pthread_attr_destroy(&attr);
    realtime_.store(err == 0, std::memory_order_release);
    if (err != 0 && !warned_) {
      warned_ = true;
      std::fprintf(stderr,
                   "Activity '%s': SCHED_FIFO priority %d not permitted (%s); running with "
                   "default scheduling\n",
                   name_.c_str(), param.sched_priority, std::strerror(err));
    }
  }
  // This is reached with err still -1 for any scheduler other than ORO_SCHED_RT, or with the
  // SCHED_FIFO error; either way a default thread is tried.
  if (err != 0) {
    realtime_.store(false, std::memory_order_release);
    err = pthread_create(&thread_, nullptr, &Activity::entry, this);
  }
  if (err != 0) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  has_thread_ = true;
  return true;
}

bool Activity::stop() {
  const bool was_running = isRunning();
  if (current == this) {
    // From the cycle itself: the thread ends after this step and is joined later.
    if (!was_running) return false;
    stop_requested_.store(true, std::memory_order_release);
    // Clearing running_ at once makes isRunning() read false; the thread itself is joined by a
    // later start(), stop() or the destructor.
    running_.store(false, std::memory_order_release);
    return true;
  }
  // A thread that stopped itself may still be in its last step: it is joined here too.
  if (was_running) stop_requested_.store(true, std::memory_order_release);
  join();
  running_.store(false, std::memory_order_release);
  // A thread that had stopped itself is joined too, but the result is false because it was no
  // longer running.
  return was_running;
}

void Activity::join() {
  // A thread cannot join itself; has_thread_ also keeps a thread from being joined twice.
  if (current == this || !has_thread_) return;
  pthread_join(thread_, nullptr);
  has_thread_ = false;
}

void* Activity::entry(void* self) {
  static_cast<Activity*>(self)->loop();
  return nullptr;
}

void Activity::loop() {
  current = this;
  // Linux thread names hold 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  base::RunnableInterface* runner = getRunner();
  // A failed initialize() ends the thread with no step() and no finalize().
  if (runner != nullptr && !runner->initialize()) {
    running_.store(false, std::memory_order_release);
    return;
  }
  // The period is rounded to whole nanoseconds and kept at least 1, so the overrun division below
  // never divides by zero; 0.001 s gives 1000000.
  const std::int64_t period_ns = std::max<std::int64_t>(1, std::llround(period_ * kNsPerSecond));
  // The first deadline is now, so the first step runs immediately.
  std::int64_t deadline = nowNs();
  for (;;) {
    sleepUntil(deadline);
    // The stop flag is checked only after waking, so a stop from another thread waits at most one
    // period plus one step.
    if (stop_requested_.load(std::memory_order_acquire)) break;
    const std::int64_t woke = nowNs();
    if (runner != nullptr) runner->step();
    const std::int64_t done = nowNs();
    const std::int64_t lateness = woke - deadline;
    deadline += period_ns;
    // Missed deadlines are skipped: the next cycle waits for the first one still ahead.
    const bool overrun = done >= deadline;
    // With a 10 ms period, a deadline of 100 moves to 110; if done is 135, (135-110)/10+1 = 3
    // periods are added, giving 140.
    if (overrun) deadline += ((done - deadline) / period_ns + 1) * period_ns;
    record(lateness, done - woke, overrun);
  }
  if (runner != nullptr) runner->finalize();
}

void Activity::record(std::int64_t lateness_ns, std::int64_t execution_ns, bool overrun) {
  const std::int64_t late = std::max<std::int64_t>(0, lateness_ns);
  // The bin is the lateness in whole microseconds, capped at the last bin: 2500 ns goes to bin 2,
  // and 50 ms goes to bin 9999.
  const std::size_t bin = std::min<std::size_t>(kBins - 1, static_cast<std::size_t>(late / 1000));
  histogram_[bin].fetch_add(1, std::memory_order_relaxed);
  raiseMax(max_lateness_ns_, late);
  raiseMax(max_execution_ns_, execution_ns);
  if (overrun) overruns_.fetch_add(1, std::memory_order_relaxed);
  // Last, so that a reader who sees n cycles sees their other figures too.
  cycles_.fetch_add(1, std::memory_order_release);
}

void Activity::resetFigures() {
  for (std::size_t i = 0; i < kBins; ++i) histogram_[i].store(0, std::memory_order_relaxed);
  overruns_.store(0, std::memory_order_relaxed);
  max_lateness_ns_.store(0, std::memory_order_relaxed);
  max_execution_ns_.store(0, std::memory_order_relaxed);
  cycles_.store(0, std::memory_order_release);
}

Activity::Figures Activity::figures() const {
  Figures f;
  f.cycles = cycles_.load(std::memory_order_acquire);
  f.overruns = overruns_.load(std::memory_order_relaxed);
  f.max_lateness_ns = max_lateness_ns_.load(std::memory_order_relaxed);
  f.max_execution_ns = max_execution_ns_.load(std::memory_order_relaxed);
  return f;
}

std::int64_t Activity::latenessQuantile(double q) const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kBins; ++i) total += histogram_[i].load(std::memory_order_relaxed);
  if (total == 0) return 0;
  const double clamped = std::clamp(std::isnan(q) ? 0.0 : q, 0.0, 1.0);
  // The rank is at least 1, so q = 0 returns the first non-empty bin; with a total of 200, q =
  // 0.99 gives rank 198.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(clamped * static_cast<double>(total))));
  const std::int64_t max = max_lateness_ns_.load(std::memory_order_relaxed);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i + 1 < kBins; ++i) {
    seen += histogram_[i].load(std::memory_order_relaxed);
    // The upper edge of bin i is (i+1) us, capped by the true maximum; bin 2 gives 3000 ns unless
    // the maximum is 2600.
    if (seen >= rank) return std::min<std::int64_t>(max, static_cast<std::int64_t>(i + 1) * 1000);
  }
  // The last bin also holds all lateness beyond the histogram's range, so the recorded maximum
  // stands in for it.
  return max;
}

}  // namespace RTT
