// A child process for tests that run the project's executables: its output collected, bounded
// waits on it, and killed when the handle goes, so a failing test still ends and cleans up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vb {
namespace test {

using Seconds = std::chrono::duration<double>;

// Where a child's standard error goes: into the one text with its standard output, or into a
// text of its own for tests that tell the two apart.
enum class Stderr { WithOutput, Apart };

// A child process (fork and exec) whose stdout and stderr are collected.
class Process {
 public:
  Process(const std::string& name, std::vector<std::string> argv,
          const std::map<std::string, std::string>& env = {},
          Stderr stderr_to = Stderr::WithOutput);
  ~Process();  // SIGKILL if still running, then reaped
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; its status (exit code, or 128 + signal), nothing at the deadline.
  std::optional<int> wait(Seconds timeout);
  void kill();  // SIGKILL and reap

  std::string output();
  // Standard error, with Stderr::Apart; empty otherwise.
  std::string errors();
  // Leaves out the echo of the output when the handle goes (for the benchmark's own report).
  void quiet() { quiet_ = true; }
  // Waits until the output holds `text` at least `count` times.
  bool waitFor(const std::string& text, Seconds timeout, int count = 1);
  int countOf(const std::string& text);
  // Waits until the output holds a whole line that starts with `label`.
  bool waitForLine(const std::string& label, Seconds timeout);

 private:
  void readLoop(int fd, std::string& into);

  std::string name_;
  bool quiet_ = false;
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::thread err_reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 0;  // pipes not yet at their end
};

// The program (vibration_test) as a child process.
struct ProgramStart {
  std::string path;                        // the executable
  std::vector<std::string> args;           // its command line after the path: the UI folder
  int web_port = 0;                        // VB_WEB_PORT; 0 leaves the program's default
  int controller_port = 0;                 // VB_CONTROLLER_PORT; 0 leaves the program's default
  std::map<std::string, std::string> env;  // more environment entries
  // A command that runs the program (prlimit, a shell that redirects standard error), with
  // the program's path and arguments after it.
  std::vector<std::string> wrapper;
};
std::unique_ptr<Process> startProgram(const ProgramStart& start);

// The line the program prints as its web thread starts to listen on `port`.
std::string listenLine(int port);
// Waits for the listen line, then for the port to listen: the program prints the line just
// before it listens, so a client that connects on the line alone may be refused. False at the
// deadline or once the program has ended.
bool waitForWebPort(Process& program, int port, Seconds timeout);

}  // namespace test
}  // namespace vb
