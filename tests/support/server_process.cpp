/*
 * Starts a server program as a child process with its output sent to a log file, and stops it
 * again. spawnServer forks; the child ties its own end to the parent's death, redirects stdout and
 * stderr, then execs. stopServer signals the child, polls it until a grace period runs out and
 * then kills it, and returns its exit status. readTextFile reads back such a log.
 */
#include "support/server_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dm::testing {

pid_t spawnServer(std::vector<std::string> argv, const std::filesystem::path& logFile, int deathSignal) {
  const std::string log = logFile.string();
  const pid_t parent = ::getpid();
  // The parent's pid is taken before the fork so the child can compare it with getppid() after
  // prctl.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the parent died between fork and prctl, the death signal will never arrive, so the child
    // exits now rather than run on orphaned.
    if (::getppid() != parent) ::_exit(127);
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    // stderr is made a duplicate of the redirected stdout, so both streams land in the one log
    // file in the order written.
    if (out == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(127);
    std::vector<char*> raw;
    // execv needs a null-terminated array of mutable char pointers; these point into `argv`, which
    // lives in this child until exec replaces it.
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

int stopServer(pid_t pid, int signal, std::chrono::seconds grace) {
  ::kill(pid, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // WNOHANG returns 0 while the child still runs; polling every 10 ms until the deadline, then
  // SIGKILL with a blocking wait to reap it.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by SIGTERM (15) gives 128 + 15 = 143, the shell's convention; a normal exit
  // gives its own code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readTextFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace dm::testing
