#pragma once
// Runs a program of the build as a child process for a test: its own working folder, extra environment,
// stdout and stderr captured to files. The child dies with the test (PR_SET_PDEATHSIG).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dm::testing {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal when a signal ended it
  std::string out;
  std::string err;
  long peakRssKiB = 0;    // the child's peak resident memory
  double cpuSeconds = 0;  // the child's CPU time, user and system
};

class ChildProcess {
 public:
  /// Starts `argv` in `workDir` with `environment` added to (or replacing in) this process's environment;
  /// a value of "\x01unset" removes the variable. Throws std::runtime_error when it cannot start.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& workDir,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits for the end (SIGKILL after `limit`, reported as 128 + 9) and returns status and output.
  ChildResult wait(std::chrono::seconds limit = std::chrono::seconds(120));
  /// Sends `signal`; waiting is left to wait().
  void kill(int signal);
  bool running();
  pid_t pid() const { return pid_; }

  /// The environment value that removes a variable.
  static constexpr const char* UNSET = "\x01unset";

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  long peakRssKiB_ = 0;
  double cpuSeconds_ = 0;
  bool reap(int options);
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
};

/// Starts and waits in one call.
ChildResult runChild(std::vector<std::string> argv, const std::filesystem::path& workDir,
                     const std::map<std::string, std::string>& environment = {},
                     std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace dm::testing
