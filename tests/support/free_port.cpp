#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vb {
namespace test {

namespace {

bool bindsNow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Whether `path` still names the file open at `fd`, and not a file made there since.
bool pathNames(const std::string& path, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::string portLockPath(int port) {
  // One directory for every build's tests, whatever TMPDIR each run sets.
  return "/tmp/vb_test_port_" + std::to_string(port) + ".lock";
}

PortReservation::PortReservation(int port, int fd) : port_(port), fd_(fd), owner_(::getpid()) {}

PortReservation::PortReservation(PortReservation&& other) noexcept
    : port_(std::exchange(other.port_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, 0)) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    release();
    port_ = std::exchange(other.port_, 0);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, 0);
  }
  return *this;
}

void PortReservation::release() {
  if (fd_ >= 0) {
    // Removed while still locked: whoever opened the file meanwhile gets its lock only after
    // this, and then finds that the path no longer names it.
    const std::string path = portLockPath(port_);
    if (::getpid() == owner_ && pathNames(path, fd_)) ::unlink(path.c_str());
    ::close(fd_);
  }
  port_ = 0;
  fd_ = -1;
  owner_ = 0;
}

PortReservation reservePort(int port) {
  const std::string path = portLockPath(port);
  // A lock taken on a file that its releaser has just removed guards nothing: open it again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Never through a link planted at the path, nor blocked by a FIFO there.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Separate opens conflict within one process too, so one test never gets a port twice.
      ::close(fd);
      return {};
    }
    if (pathNames(path, fd)) return PortReservation(port, fd);
    ::close(fd);
  }
  return {};
}

int freePortIn(int lo, int hi) {
  // Destroyed at a normal exit, which gives the ports back and removes their files.
  static std::mutex mutex;
  static std::vector<PortReservation> held;
  static std::mt19937 random(std::random_device{}());
  const std::lock_guard<std::mutex> lock(mutex);
  std::uniform_int_distribution<int> pick(lo, hi);
  for (int attempt = 0; attempt < 100; ++attempt) {
    PortReservation reservation = reservePort(pick(random));
    if (!reservation || !bindsNow(reservation.port())) continue;
    held.push_back(std::move(reservation));
    return held.back().port();
  }
  return 0;
}

int restartPortCandidate(int attempt) {
  const int span = kRestartPortsHi - kRestartPortsLo + 1;
  // A stride that shares no factor with the span, so that neighbouring processes' later
  // attempts do not walk onto each other's first ones.
  return kRestartPortsLo +
         static_cast<int>((static_cast<long>(::getpid()) + 997L * attempt) % span);
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no loopback port to refuse connections on");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

int RefusingPort::takeSocket() { return std::exchange(fd_, -1); }

bool listensOn(int port) {
  // Lines of "sl local_address rem_address st ...", the address as hex "ADDR:PORT", state 0A
  // for a listening socket.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

}  // namespace test
}  // namespace vb
