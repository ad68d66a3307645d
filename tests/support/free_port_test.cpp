// Test ports: one handed out is nobody else's while its holder lives, in this process or in a
// test process beside it, and is free again once the holder has ended or given it back.
#include "free_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "raw_reply_server.h"
#include "sim/SimController.h"
#include "text_of.h"

namespace {

using vb::test::portLockPath;
using vb::test::PortReservation;
using vb::test::readFile;
using vb::test::reservePort;

constexpr int kLo = 12000;
constexpr int kHi = 19999;

// Only this program reserves ports here, so a lock file of this range is its own. Its cases pick
// at random, so that copies of it running side by side (per-case runs, other builds) do not meet.
// No fixed port of the project (2011, 7003, 11666) lies in it, nor any other test's range.
constexpr int kOwnLo = 4000;
constexpr int kOwnHi = 4999;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether this process has the lock file of `port` open, at its path or removed from it.
bool holdsLockFile(int port) {
  const std::string path = portLockPath(port);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list this process's open files";
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(fd.c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(path, 0) == 0) {
      found = true;
    }
  }
  ::closedir(dir);
  return found;
}

// A port of this program's own range held by this process, with its lock file.
PortReservation reserveOwnPort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kOwnLo, kOwnHi);
  for (int attempt = 0; attempt < 100; ++attempt) {
    PortReservation reservation = reservePort(pick(random));
    if (reservation) return reservation;
  }
  return {};
}

// How a child process ends: at once, or as a program does, through exit() and its static
// destructors.
enum class ChildEnd { kAtOnce, kThroughExit };

// What `body` returns, run in a child process (a test process beside this one).
int inChild(const std::function<int()>& body, ChildEnd end = ChildEnd::kAtOnce) {
  std::fflush(nullptr);  // or a child that exits writes this process's buffered output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (end == ChildEnd::kThroughExit) std::exit(body());
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Something other than a lock file at the lock path of a port of this program's own range. It
// takes the place of a file that this process held, so no other process reserves the port
// meanwhile; whatever is left of it goes at the end.
class PlantedAtLockPath {
 public:
  explicit PlantedAtLockPath(const std::function<int(const std::string&)>& make) {
    if (::mkdtemp(dir_) == nullptr) throw std::runtime_error("no temporary directory");
    PortReservation reservation = reserveOwnPort();
    if (!reservation || !exists(portLockPath(reservation.port()))) {
      throw std::runtime_error("no port of the range reservable with a lock file");
    }
    port_ = reservation.port();
    const std::string made = path("planted");
    if (make(made) != 0 || ::rename(made.c_str(), portLockPath(port_).c_str()) != 0) {
      throw std::runtime_error("cannot plant at " + portLockPath(port_));
    }
    ::lstat(portLockPath(port_).c_str(), &planted_);
  }
  PlantedAtLockPath(const PlantedAtLockPath&) = delete;
  PlantedAtLockPath& operator=(const PlantedAtLockPath&) = delete;
  ~PlantedAtLockPath() {
    struct stat now {};
    if (::lstat(portLockPath(port_).c_str(), &now) == 0 && now.st_dev == planted_.st_dev &&
        now.st_ino == planted_.st_ino) {
      ::unlink(portLockPath(port_).c_str());
    }
    ::unlink(path("target").c_str());
    ::rmdir(dir_);
  }

  int port() const { return port_; }
  // A path of a directory of this test's own.
  std::string path(const std::string& name) const { return std::string(dir_) + "/" + name; }
  const struct stat& planted() const { return planted_; }

 private:
  char dir_[32] = "/tmp/vb_free_port_test_XXXXXX";  // beside the lock files, for the rename
  int port_ = 0;
  struct stat planted_ {};
};

TEST(FreePort, HeldPortIsNotHandedOutAgain) {
  const int port = vb::test::freePortIn(kLo, kHi);
  ASSERT_NE(port, 0);
  EXPECT_EQ(vb::test::freePortIn(port, port), 0) << "the same process got it twice";
  EXPECT_EQ(inChild([port] { return vb::test::freePortIn(port, port) == 0 ? 0 : 1; }), 0)
      << "a process beside the holder got it";
}

TEST(FreePort, PortIsFreeAgainOnceItsHolderHasEnded) {
  // The child finds a port and says which (exit codes carry 8 bits: an offset into the range).
  const int offset = inChild([] {
    const int p = vb::test::freePortIn(kLo, kLo + 200);
    return p == 0 ? 255 : p - kLo;
  });
  ASSERT_NE(offset, 255);
  ASSERT_GE(offset, 0);
  const int port = kLo + offset;
  EXPECT_EQ(vb::test::freePortIn(port, port), port);
}

TEST(FreePort, PortThatABindingServerHoldsIsNotHandedOut) {
  const vb::test::RawReplyServer server;  // listening at a port the system picked
  EXPECT_EQ(vb::test::freePortIn(server.port(), server.port()), 0);
}

TEST(FreePort, PortThatDoesNotBindIsGivenBackAtOnce) {
  const vb::test::RawReplyServer server;  // above every test range: nobody else reserves it
  ASSERT_EQ(vb::test::freePortIn(server.port(), server.port()), 0);
  EXPECT_FALSE(holdsLockFile(server.port()));
  EXPECT_TRUE(reservePort(server.port()));
}

TEST(FreePort, PortFoundByAProcessIsGivenBackWhenItExits) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const int status = inChild(
      [&channel] {
        const int p = vb::test::freePortIn(kOwnLo, kOwnHi);
        return ::write(channel[1], &p, sizeof p) == sizeof p ? 0 : 1;
      },
      ChildEnd::kThroughExit);
  int port = 0;
  const ssize_t got = ::read(channel[0], &port, sizeof port);
  ::close(channel[0]);
  ::close(channel[1]);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  EXPECT_FALSE(exists(portLockPath(port))) << "its lock file outlived it";
  EXPECT_TRUE(reservePort(port));
}

TEST(FreePort, ForkedChildThatExitsLeavesItsParentsPortsAlone) {
  const int port = vb::test::freePortIn(kOwnLo, kOwnHi);
  ASSERT_NE(port, 0);
  struct stat before {};
  ASSERT_EQ(::lstat(portLockPath(port).c_str(), &before), 0);
  ASSERT_EQ(inChild([] { return 0; }, ChildEnd::kThroughExit),
            0);  // with a copy of the parent's ports
  struct stat after {};
  ASSERT_EQ(::lstat(portLockPath(port).c_str(), &after), 0) << "the child removed the lock file";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(inChild([port] { return reservePort(port) ? 1 : 0; }), 0)
      << "a process beside the holder got it";
}

TEST(PortReservation, GivenBackIsFreeAgainAndLeavesNoLockFile) {
  PortReservation first = reserveOwnPort();
  ASSERT_TRUE(first);
  const int port = first.port();
  ASSERT_TRUE(exists(portLockPath(port)));
  EXPECT_FALSE(reservePort(port)) << "the same process got it twice";
  EXPECT_EQ(inChild([port] { return reservePort(port) ? 1 : 0; }), 0)
      << "a process beside the holder got it";

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(first.port(), 0);
  EXPECT_FALSE(exists(portLockPath(port)));
  EXPECT_FALSE(holdsLockFile(port));

  PortReservation again = reservePort(port);
  ASSERT_TRUE(again);
  PortReservation moved = std::move(again);
  EXPECT_FALSE(again.held());
  EXPECT_EQ(moved.port(), port);
  EXPECT_FALSE(reservePort(port)) << "the move let go of it";
  moved = PortReservation();
  EXPECT_FALSE(exists(portLockPath(port)));
  EXPECT_FALSE(holdsLockFile(port));
}

TEST(PortReservation, LinkAtTheLockPathIsNeitherFollowedNorTaken) {
  const PlantedAtLockPath link([](const std::string& at) {
    const std::string target = at.substr(0, at.rfind('/')) + "/target";
    return ::symlink(target.c_str(), at.c_str());
  });
  EXPECT_FALSE(reservePort(link.port()));
  EXPECT_FALSE(exists(link.path("target"))) << "the lock file was made through the link";

  std::ofstream(link.path("target")) << "someone else's";
  EXPECT_FALSE(reservePort(link.port())) << "a lock was taken through the link";
  EXPECT_EQ(readFile(link.path("target")), "someone else's");
  struct stat now {};
  ASSERT_EQ(::lstat(portLockPath(link.port()).c_str(), &now), 0);
  EXPECT_TRUE(S_ISLNK(now.st_mode));
  EXPECT_EQ(now.st_ino, link.planted().st_ino);
}

// The lock file cannot be opened (here: no descriptor left, EMFILE): the port is not handed out,
// for without its lock another test process could take it too.
TEST(PortReservation, PortWhoseLockFileCannotBeOpenedIsNotHandedOut) {
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the next descriptor an open gets
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const int port = kOwnLo + static_cast<int>(::getpid() % (kOwnHi - kOwnLo + 1));
  const bool existed = exists(portLockPath(port));
  PortReservation reservation = reservePort(port);
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int error = errno;
  ::setrlimit(RLIMIT_NOFILE, &before);
  if (opened >= 0) ::close(opened);
  ASSERT_EQ(opened, -1) << "the limit left descriptors free";
  ASSERT_EQ(error, EMFILE);
  EXPECT_FALSE(reservation) << "handed out without a lock";
  EXPECT_EQ(exists(portLockPath(port)), existed);
}

TEST(PortReservation, FifoAtTheLockPathIsNotTaken) {
  const PlantedAtLockPath fifo([](const std::string& at) { return ::mkfifo(at.c_str(), 0600); });
  EXPECT_FALSE(reservePort(fifo.port()));  // and does not wait for a writer
  EXPECT_TRUE(exists(portLockPath(fifo.port())));
}

TEST(RestartPort, ServerThatNeverStartsGetsNoneAndKeepsNone) {
  struct NeverStarts {
    std::vector<int> tried;
    int start(int port) {
      tried.push_back(port);
      throw std::runtime_error("does not bind");
    }
  } server;
  try {
    const PortReservation reservation = vb::test::startOnRestartPort(server);
    ADD_FAILURE() << "started on " << reservation.port();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no free port in the restart range");
  }
  ASSERT_FALSE(server.tried.empty());
  for (const int port : server.tried) EXPECT_FALSE(holdsLockFile(port)) << port;
}

// Every candidate lies in the restart range, and one process's attempts never repeat a port.
TEST(RestartPort, CandidatesStayInTheRangeAndDoNotRepeat) {
  std::set<int> seen;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = vb::test::restartPortCandidate(attempt);
    EXPECT_GE(port, 8000) << attempt;
    EXPECT_LE(port, 11599) << attempt;
    EXPECT_TRUE(seen.insert(port).second) << "attempt " << attempt << " repeats " << port;
  }
}

TEST(RestartPort, PortsComeBackAcrossManyMoreServersThanAttempts) {
  vb::sim::SimController a;
  vb::sim::SimController b;
  for (int round = 0; round < 150; ++round) {
    const PortReservation first = vb::test::startOnRestartPort(a);
    const PortReservation second = vb::test::startOnRestartPort(b);
    ASSERT_TRUE(a.running() && b.running()) << "round " << round;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.port(), second.port());
    // Above the controller's 7003, below the web server's 11666 and the shared range from 12000.
    for (const int port : {first.port(), second.port()}) {
      EXPECT_GE(port, 8000);
      EXPECT_LE(port, 11599);
    }
    EXPECT_FALSE(reservePort(first.port())) << "not held while its server runs";
    a.stop();  // before its reservation goes, as a test's server does
    b.stop();
  }
}

// Seen in the kernel's tables only while the socket listens: not while it is bound alone, nor
// once it is closed.
TEST(ListensOn, OnlyWhileTheSocketListens) {
  vb::test::RefusingPort refusing;
  const int port = static_cast<int>(refusing.port());
  EXPECT_FALSE(vb::test::listensOn(port)) << "bound, not listening";
  const int fd = refusing.takeSocket();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(refusing.takeSocket(), -1) << "handed over once";
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(vb::test::listensOn(port));
  ::close(fd);
  EXPECT_FALSE(vb::test::listensOn(port));
}

}  // namespace
