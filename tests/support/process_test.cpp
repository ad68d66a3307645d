// Child processes: a start that cannot get its reader threads fails with the reason and leaves
// nothing of the child behind.
#include "process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

namespace {

using vb::test::Process;
using vb::test::Seconds;
using vb::test::Stderr;

int entriesOf(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// A runtime that starts a thread of its own along with the program's first (TSan does) starts it
// now, before there is room for one thread only.
void startRuntimeThreads() {
  std::thread([] {}).join();
}

// While it lives, a new thread asks for a stack of 256 MiB, and the address space has room for
// one such stack more, not two.
class RoomForOneThread {
 public:
  RoomForOneThread() {
    ::pthread_getattr_default_np(&saved_attr_);
    ::getrlimit(RLIMIT_AS, &saved_limit_);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kStack);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit = saved_limit_;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                     kStack + kStack / 2;
    set_ = ::setrlimit(RLIMIT_AS, &limit) == 0;
  }
  ~RoomForOneThread() {
    ::setrlimit(RLIMIT_AS, &saved_limit_);
    ::pthread_setattr_default_np(&saved_attr_);
    ::pthread_attr_destroy(&saved_attr_);
  }
  RoomForOneThread(const RoomForOneThread&) = delete;
  RoomForOneThread& operator=(const RoomForOneThread&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr std::size_t kStack = std::size_t{256} << 20;
  pthread_attr_t saved_attr_;
  rlimit saved_limit_{};
  bool set_ = false;
};

// One reader thread fits: the child's output is read as usual.
TEST(ProcessStart, OneReaderStartsWithRoomForOneThread) {
  startRuntimeThreads();
  RoomForOneThread room;
  ASSERT_TRUE(room.set());
  Process echo("echo", {"/bin/echo", "read"});
  EXPECT_EQ(echo.wait(Seconds(30)), 0);
  EXPECT_EQ(echo.output(), "read\n");
}

// Standard error apart needs a second reader, which cannot start: the start throws, the child is
// ended and reaped, and the first reader and every pipe end are gone.
TEST(ProcessStart, SecondReaderThatCannotStartLeavesNothingBehind) {
  startRuntimeThreads();
  const int fds = entriesOf("/proc/self/fd");
  const int threads = entriesOf("/proc/self/task");
  {
    RoomForOneThread room;
    ASSERT_TRUE(room.set());
    EXPECT_THROW(Process("sleep", {"/bin/sleep", "30"}, {}, Stderr::Apart), std::system_error);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
}

}  // namespace
