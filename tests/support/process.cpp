/*
 * Runs a child program with a merged environment and captures its standard output, and optionally
 * its standard error through a second pipe, on reader threads into out_ and err_. mutex_ guards
 * those buffers and open_streams_. changed_ is notified on each read and when each stream ends, so
 * wait, waitFor and waitForLine wake on new output. running() reaps the child and caches its
 * status, and signal, kill and wait rely on it. startProgram and waitForWebPort build the program
 * under test's command line and wait for its web port on top of this.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "free_port.h"
#include "occurrences.h"

extern char** environ;

namespace vb {
namespace test {

Process::Process(const std::string& name, std::vector<std::string> argv,
                 const std::map<std::string, std::string>& env, Stderr stderr_to)
    : name_(name) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name is the text before '='; a parent variable that env also names is dropped, so each
    // overridden name appears once with env's value.
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_text.push_back(entry);
  }
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Both descriptors start as the output pipe, so standard error shares it unless Stderr::Apart
  // replaces them with a pipe of its own.
  int err_fds[2] = {fds[0], fds[1]};
  if (stderr_to == Stderr::Apart && ::pipe2(err_fds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  const bool apart = err_fds[0] != fds[0];
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test process, also when CTest kills it at its time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::dup2(err_fds[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write ends are closed so that readLoop's read returns 0 once the child and
  // whatever inherited the pipes are gone.
  if (apart) ::close(err_fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    if (apart) ::close(err_fds[0]);
    return;
  }
  read_fd_ = fds[0];
  if (apart) err_fd_ = err_fds[0];
  // Counted before any reader starts: each one counts itself off when its pipe closes.
  open_streams_ = apart ? 2 : 1;
  try {
    reader_ = std::thread([this] { readLoop(read_fd_, out_); });
    if (apart) err_reader_ = std::thread([this] { readLoop(err_fd_, err_); });
  } catch (...) {
    // No destructor runs for a constructor that throws: end the child, whose exit ends the
    // reader already started, before that reader and its descriptors go.
    kill();
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    throw;
  }
}

Process::~Process() {
  // Killed first, so the pipes' write ends close and the joins below can return.
  kill();
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  // A failing case shows what its processes printed.
  if (quiet_) return;
  std::cerr << "--- output of " << name_ << " ---\n" << output();
  if (err_fd_ >= 0) std::cerr << "--- standard error of " << name_ << " ---\n" << errors();
  std::cerr << "--- end of " << name_ << " ---\n";
}

void Process::readLoop(int fd, std::string& into) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    into.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Like a shell: an exit code, or 128 plus the signal number, so SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void Process::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> Process::wait(Seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // All it printed: the pipe may still hold output when the exit is seen.
  std::unique_lock<std::mutex> lock(mutex_);
  // Allows five seconds past the deadline for the readers to drain the pipes and reach end of
  // file.
  changed_.wait_until(lock, end + Seconds(5), [this] { return open_streams_ == 0; });
  return status_;
}

void Process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = 128 + SIGKILL;
}

std::string Process::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Process::errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

int Process::countOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return occurrences(out_, text);
}

bool Process::waitFor(const std::string& text, Seconds timeout, int count) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (countOf(text) < count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each notification loops back to recount; on a timeout one last count decides.
    if (changed_.wait_until(lock, end) == std::cv_status::timeout) {
      lock.unlock();
      return countOf(text) >= count;
    }
  }
  return true;
}

bool Process::waitForLine(const std::string& label, Seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const std::size_t at = out_.find(label);
    // The label alone is not enough: a newline after it shows that the whole line has arrived.
    return at != std::string::npos && out_.find('\n', at) != std::string::npos;
  });
}

std::unique_ptr<Process> startProgram(const ProgramStart& start) {
  std::vector<std::string> argv = start.wrapper;
  argv.push_back(start.path);
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  std::map<std::string, std::string> env = start.env;
  // A port of 0 leaves the variable as start.env has it.
  if (start.web_port != 0) env["VB_WEB_PORT"] = std::to_string(start.web_port);
  if (start.controller_port != 0) {
    env["VB_CONTROLLER_PORT"] = std::to_string(start.controller_port);
  }
  return std::make_unique<Process>("vibration_test", argv, env);
}

std::string listenLine(int port) { return "webserver start listen:" + std::to_string(port) + "\n"; }

bool waitForWebPort(Process& program, int port, Seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (!program.waitFor(listenLine(port), timeout)) return false;
  // The printed line can come before the socket listens, so the kernel tables are checked every 5
  // ms until the deadline or the program's exit.
  while (!listensOn(port)) {
    if (!program.running() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test
}  // namespace vb
