#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!extra.count(name)) out.push_back(text);
  }
  for (const auto& [name, value] : extra) {
    if (value != ChildProcess::UNSET) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const fs::path& workDir,
                           const std::map<std::string, std::string>& environment) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  static int serial = 0;
  const std::string stem = ".child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  outFile_ = workDir / (stem + ".out");
  errFile_ = workDir / (stem + ".err");
  std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> rawArgs, rawEnv;
  for (auto& arg : argv) rawArgs.push_back(arg.data());
  rawArgs.push_back(nullptr);
  for (auto& entry : env) rawEnv.push_back(entry.data());
  rawEnv.push_back(nullptr);
  const std::string dir = workDir.string(), out = outFile_.string(), err = errFile_.string();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(127);
    ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove(outFile_, ignored);
  fs::remove(errFile_, ignored);
}

// Collects the child's end (and its resource use) if it has ended; true when it has.
bool ChildProcess::reap(int options) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid_, &status, options, &usage) != pid_) return false;
  status_ = decode(status);
  peakRssKiB_ = usage.ru_maxrss;
  cpuSeconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return true;
}

bool ChildProcess::running() { return status_ < 0 && !reap(WNOHANG); }

void ChildProcess::kill(int signal) {
  if (running()) ::kill(pid_, signal);
}

ChildResult ChildProcess::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      reap(0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {status_, readWhole(outFile_), readWhole(errFile_), peakRssKiB_, cpuSeconds_};
}

ChildResult runChild(std::vector<std::string> argv, const fs::path& workDir,
                     const std::map<std::string, std::string>& environment, std::chrono::seconds limit) {
  ChildProcess child(std::move(argv), workDir, environment);
  return child.wait(limit);
}

}  // namespace dm::testing
