/*
 * Test helpers for the web server: temporary folders, a stdout capture, raw loopback HTTP and
 * websocket exchanges, and a started server. The capture points fd 1 at a pipe, and a reader
 * thread drains the pipe into two buffers guarded by one mutex. take_until consumes text_, while
 * all_ keeps everything for the echo to stderr on destruction. The HTTP helpers parse the status
 * line and headers themselves from whatever the connection returned.
 */
#include "web_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "Global.h"
#include "free_port.h"
#include "raw_connection.h"

namespace vb {
namespace webtest {

std::string fixture_root() { return VB_WEB_FIXTURE_ROOT; }

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir() {
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array; on failure
  // path stays empty and the destructor removes nothing.
  char pattern[] = "/tmp/vb_web_XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

int free_port() { return test::freePortIn(12000, 19999); }

StdoutCapture::StdoutCapture() {
  // Flushing both layers first sends output written before the capture to the real stdout, not
  // into the pipe.
  std::cout.flush();
  std::fflush(stdout);
  int fds[2];
  // If the pipe cannot be made, saved_fd_ stays -1, no reader starts and the destructor returns at
  // once.
  if (::pipe(fds) != 0) return;
  // A copy of the original fd 1, put back by the destructor.
  saved_fd_ = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] { read_loop(); });
}

StdoutCapture::~StdoutCapture() {
  if (saved_fd_ < 0) return;
  // Pending buffered output must reach the pipe before fd 1 is restored.
  std::cout.flush();
  std::fflush(stdout);
  // Restoring fd 1 closes the pipe's last write end, so the reader sees the end.
  ::dup2(saved_fd_, 1);
  // The join comes after the restore, since the reader's read only returns 0 once no write end is
  // left.
  reader_.join();
  ::close(read_fd_);
  ::close(saved_fd_);
  std::lock_guard<std::mutex> lock(mutex_);
  // all_ is echoed, not text_, because take_until may have cut text_.
  if (!all_.empty()) std::cerr << "--- captured stdout ---\n" << all_ << "--- end ---\n";
}

void StdoutCapture::read_loop() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    // Zero means end of file and a negative value means an error; both end the loop.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(buf, static_cast<std::size_t>(n));
    all_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::string StdoutCapture::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

bool StdoutCapture::wait_for(const std::string& needle) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns the predicate's value, so false after 10 s without the needle.
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return text_.find(needle) != std::string::npos; });
}

std::optional<std::string> StdoutCapture::take_until(const std::string& needle) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10),
                         [&] { return text_.find(needle) != std::string::npos; })) {
    return std::nullopt;
  }
  // For text_ "a\nREADY\nb" and needle "READY", this returns "a\n" and leaves "\nb".
  const std::size_t at = text_.find(needle);
  std::string before = text_.substr(0, at);
  text_.erase(0, at + needle.size());
  return before;
}

namespace {

// Sends `request` over a fresh TCP connection to 127.0.0.1:port and reads until the server closes
// or, when `until` is not empty, until the reply holds it. Nothing when the exchange failed.
std::optional<std::string> loopback_exchange(unsigned short port, const std::string& request,
                                             const std::string& until = "") {
  test::RawConnection c(port);
  // A server that never answers fails the test instead of hanging it.
  if (!c.send(request)) return std::nullopt;
  return c.read(std::chrono::seconds(10), until);
}

}  // namespace

std::optional<int> websocket_upgrade_status(unsigned short port, const std::string& origin,
                                            const std::string& host) {
  const std::optional<std::string> raw =
      loopback_exchange(port, test::websocketUpgrade(port, origin, host), "\r\n\r\n");
  // The size check ensures substr(9, 3) has three characters; std::stoi throws if they are not
  // digits.
  if (!raw || raw->compare(0, 9, "HTTP/1.1 ") != 0 || raw->size() < 12) return std::nullopt;
  return std::stoi(raw->substr(9, 3));
}

std::optional<HttpResponse> http_request(unsigned short port, const std::string& method,
                                         const std::string& target) {
  const std::optional<std::string> reply =
      loopback_exchange(port, test::httpRequestText(method, target));
  if (!reply) return std::nullopt;
  const std::string& raw = *reply;

  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  HttpResponse r;
  r.status = std::stoi(raw.substr(9, 3));
  // Skips the status line.
  std::size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    const std::size_t eol = raw.find("\r\n", line);
    const std::string h = raw.substr(line, eol - line);
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      // Names are lower-cased; a repeated header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      r.headers[name] = h.substr(v);
    }
    line = eol + 2;
  }
  // The body is everything after the blank line, read until the server closed.
  r.body = raw.substr(head_end + 4);
  return r;
}

std::optional<HttpResponse> first_answer(unsigned short port, const std::string& target) {
  // Retries every 20 ms; once the 20 s pass, the last failed result is returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto reply = http_request(port, "GET", target);
    if (reply || std::chrono::steady_clock::now() > until) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A connection only succeeds when something is listening.
bool port_in_use(int port) { return test::RawConnection(port).ok(); }

RunningServer::RunningServer() {
  // rootPath is read by every running web thread: write it once, before the first starts.
  static std::once_flag root_once;
  // Only the first RunningServer in the process sets it.
  std::call_once(root_once, [] { GlobalValue::rootPath = fixture_root(); });
  server = std::make_unique<WebServer>(0);
  server->run();
  // The port is read from the server after run(), not taken from the 0 passed to it.
  port = server->listening_port();
}

}  // namespace webtest
}  // namespace vb
