/*
 * Opens a TCP socket to a loopback port, optionally from a chosen local address and with a chosen
 * receive buffer; any failure leaves fd_ at -1, which ok(), send and both reads check. send loops
 * until every byte is out, while read and readSome append to one buffer, in_, kept across calls.
 * closed_ is set once recv yields nothing, so later reads return at once. The free functions build
 * request text and masked client frames for such a connection to send.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace vb {
namespace test {

RawConnection::RawConnection(int port, const std::string& from, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stops reading must fail the test, not hang it.
  timeval send_timeout{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // Set before connect, since the kernel fixes the advertised window scale when the connection
  // opens.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted address; bad text or a failed bind leaves the
    // connection unusable rather than connecting from the kernel's choice.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  // send may take only part of the buffer, so it repeats from the offset; n of -1 also covers the
  // 30 s send time-out.
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::read(std::chrono::duration<double> timeout, const std::string& until) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  while (fd_ >= 0 && !closed_ && Clock::now() < end &&
         (until.empty() || in_.find(until) == std::string::npos)) {
    pollfd p{fd_, POLLIN, 0};
    // The milliseconds left are truncated: 0.4 ms left gives 0, so poll only checks and returns.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // A poll time-out or error ends the wait without marking the connection closed.
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's orderly close; an error is treated the same.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return in_;
}

std::size_t RawConnection::readSome(std::size_t most, std::chrono::duration<double> timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int wait_ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (fd_ < 0 || closed_ || most == 0 || ::poll(&p, 1, wait_ms) <= 0) return 0;
  const std::size_t before = in_.size();
  // Grown by `most` for recv to write into, then cut back to what came: most 4096 with 100
  // received leaves before + 100.
  in_.resize(before + most);
  const ssize_t n = ::recv(fd_, in_.data() + before, most, 0);
  in_.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n <= 0) closed_ = true;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string websocketUpgrade(int port, const std::string& origin, const std::string& host) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return request + "\r\n";
}

std::string httpRequestText(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string clientFrame(std::uint8_t opcode, const std::string& payload,
                        std::uint64_t declared_length) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // Lengths under 126 fit the second byte; 200 becomes 126 then 0x00 0xC8; above 65535, 127 then
  // eight big-endian bytes.
  if (declared_length < 126) {
    f += static_cast<char>(0x80 | declared_length);
  } else if (declared_length <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    for (int s = 8; s >= 0; s -= 8) f += static_cast<char>((declared_length >> s) & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((declared_length >> s) & 0xff);
  }
  // Every payload byte i is XORed with mask[i % 4]; only payload.size() bytes follow, whatever the
  // declared length says.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

std::string shortTextFrame(const std::string& payload) {
  // 0x1 is the text opcode, sent as a final frame.
  return clientFrame(0x1, payload, payload.size());
}

}  // namespace test
}  // namespace vb
