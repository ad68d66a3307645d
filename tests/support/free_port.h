// A TCP port that binds now, taken from [lo, hi]. Test ranges stay below the kernel's range for
// outgoing connections (32768 up by default), so that no client socket of a test running beside
// this one can take the port between this check and the bind of the process that uses it.
//
// A port handed out is also reserved by a lock on a file named after it: two tests running side
// by side (the sanitizer builds' end-to-end runs share the machine) could otherwise both find a
// port free before either binds it. A reservation given back removes its file, so that ports come
// free again within one long test process and /tmp does not fill up with lock files.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace vb {
namespace test {

// A port held for this process until release() or destruction, which remove its lock file. A
// forked child's copy only closes: the file belongs to the process that reserved it.
class PortReservation {
 public:
  PortReservation() = default;
  ~PortReservation() { release(); }
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  int port() const { return port_; }  // 0 when nothing is held
  bool held() const { return port_ != 0; }
  explicit operator bool() const { return held(); }
  void release();

 private:
  friend PortReservation reservePort(int port);
  PortReservation(int port, int fd);

  int port_ = 0;
  int fd_ = -1;  // the locked file
  pid_t owner_ = 0;
};

// The lock file that reserves `port`.
std::string portLockPath(int port);

// Reserves `port` for this process; empty when another holder has it (in this process or
// another), when its lock file's path is taken by something other than a regular file, or when
// the lock file cannot be opened at all: a port handed out without its lock guards nothing.
[[nodiscard]] PortReservation reservePort(int port);

// 0 when no port of the range binds. Its callers hand the port to a child program, so the
// reservation is held until this process ends.
int freePortIn(int lo, int hi);

// Tests that stop a server and take its port again (a dropped or restarted controller) need a
// port that no other test picks meanwhile: not one of the kernel's, and not a random one of a
// shared range. Each process starts at its own place in this range (test processes running side
// by side have nearby ids) and moves on when the port does not bind.
constexpr int kRestartPortsLo = 8000;
constexpr int kRestartPortsHi = 11599;

int restartPortCandidate(int attempt);

// A loopback port that refuses connections: bound, never listening, for as long as this lives,
// so that no other socket takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned port() const { return port_; }
  // Hands the bound socket over, for a server that is to listen on this very port later; the
  // caller closes it. -1 once taken.
  int takeSocket();

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Whether a socket listens on the TCP port, read from the kernel's socket tables: a probe
// connection would reach the server and show in what it counts and prints.
bool listensOn(int port);

// Starts `server` (anything with `start(int port)` that throws std::runtime_error when the port
// does not bind) and returns the reservation of its port, to be kept as long as the server.
template <class Server>
[[nodiscard]] PortReservation startOnRestartPort(Server& server) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    PortReservation reservation = reservePort(restartPortCandidate(attempt));
    if (!reservation) continue;
    try {
      server.start(reservation.port());
      return reservation;
    } catch (const std::runtime_error&) {
      // Given back here: a port that does not bind is of no use to this process either.
    }
  }
  throw std::runtime_error("no free port in the restart range");
}

}  // namespace test
}  // namespace vb
