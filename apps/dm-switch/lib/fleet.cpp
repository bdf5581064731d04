#include "fleet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "app.hpp"
#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"
#include "interrupt.hpp"
#include "report.hpp"

extern char** environ;

namespace dm::driver {

static_assert(MAX_FORWARDED >= MAX_PARALLEL,
              "every VNet a parallel run starts is registered for stop signals");
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* PARENT_PID_ENV = "DM_FLEET_PARENT_PID";
constexpr std::size_t KEPT_STDERR = 2000;  // the last bytes of a member's own messages kept for a report

std::shared_ptr<spdlog::logger> log() { return logconf::getLogger("dm-switch"); }

// A member process and what it said so far.
struct Member {
  std::size_t index = 0;  // in the targets
  pid_t pid = -1;
  int errFd = -1;        // its standard error
  std::string pending;   // a line not yet ended
  std::string messages;  // its lines other than progress (the last KEPT_STDERR bytes)
  std::string progress;  // "[step/steps] title"
  Clock::time_point started;
  bool halted = false;
  bool stopped = false;
};

std::vector<std::string> memberCommandLine(const Options& options, const std::string& key) {
  std::vector<std::string> line = {
      "dm-switch", commandName(options.command), "--fleet-member", key, "--output", "json"};
  const auto location = locationArguments(options);
  line.insert(line.end(), location.begin(), location.end());
  const bool changes = options.command == Command::Switch || options.command == Command::Revert;
  // Confirmed once, by the parent.
  if (changes) line.push_back(options.dryRun ? "--dry-run" : "--yes");
  if (options.force && options.command != Command::Revert) line.push_back("--force");
  if (options.verbose) line.push_back("--verbose");
  return line;
}

// Starts a member with its report going to `reportFile` and its standard error to a pipe.
Member start(const std::string& program, const std::vector<std::string>& args, const std::string& reportFile,
             std::size_t index) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("cannot start a VNet's process: no pipe");
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string(*entry).rfind(std::string(PARENT_PID_ENV) + "=", 0) != 0) env.emplace_back(*entry);
  }
  env.push_back(std::string(PARENT_PID_ENV) + "=" + std::to_string(::getpid()));
  std::vector<char*> argv, envp;
  std::vector<std::string> argsCopy = args;
  for (auto& arg : argsCopy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, reportFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // A process group of its own: a terminal's Ctrl-C reaches the parent alone, which sends it on once.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  Member member;
  member.index = index;
  const int spawned =
      posix_spawn(&member.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program + ": error " + std::to_string(spawned));
  }
  member.errFd = err[0];
  member.started = Clock::now();
  return member;
}

// Takes the complete lines of what a member wrote: progress lines set its progress, others are kept.
void takeLines(Member& member, const std::string& data, bool ended) {
  member.pending += data;
  std::size_t from = 0;
  for (std::size_t end; (end = member.pending.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = member.pending.substr(from, end - from);
    if (!line.empty() && line[0] == '[' && line.find("] ") != std::string::npos) {
      member.progress = line;
    } else {
      member.messages += line + "\n";
    }
  }
  member.pending.erase(0, from);
  if (ended && !member.pending.empty()) member.messages += member.pending + "\n", member.pending.clear();
  if (member.messages.size() > KEPT_STDERR) member.messages.erase(0, member.messages.size() - KEPT_STDERR);
}

std::string exitText(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The result of a member that ended: its report's VNet entry, or what is known without one.
VnetResult finish(const Member& member, const VnetTarget& target, int status, const std::string& folder) {
  std::ifstream in(folder + "/report.json");
  std::stringstream text;
  text << in.rdbuf();
  const Document report = Document::parse(text.str(), nullptr, false);
  const Document& vnets = get(report, "vnets");
  if (!report.is_discarded() && vnets.is_array() && vnets.size() == 1) {
    VnetResult result = resultFromReport(vnets[0]);
    const Document& errors = get(report, "errors");
    // A run-level error of the member (its state could not be saved) stops its VNet, whatever it did.
    if (errors.is_array() && !errors.empty()) {
      result.outcome = Outcome::Stopped;
      result.message += (result.message.empty() ? "" : "; ") + toText(errors[0]);
      result.report["outcome"] = "stopped";
      result.report["message"] = result.message;
    }
    return result;
  }
  VnetResult result;
  result.target = target;
  const Document& errors = get(report, "errors");
  const bool refusedEarly = WIFEXITED(status) && WEXITSTATUS(status) == EXIT_BAD_INPUT;
  // A member that ended before its VNet (bad input) changed nothing; one that died may have.
  result.outcome = refusedEarly ? Outcome::Failed : Outcome::Stopped;
  result.message = "its process " + exitText(status) + " without a report";
  if (errors.is_array() && !errors.empty()) result.message += ": " + toText(errors[0]);
  std::string said = member.messages;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (!said.empty()) result.message += " (" + said.substr(said.rfind('\n') + 1) + ")";
  result.message += "; see " + folder + "/dm.log";
  result.counters.errors = 1;
  result.seconds = std::chrono::duration<double>(Clock::now() - member.started).count();
  return result;
}

std::string boardLine(const Member& member, const VnetTarget& target) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - member.started).count();
  return "  " + target.vnetName + " (" + target.subscriptionId.substr(0, 8) +
         "): " + (member.progress.empty() ? "starting" : member.progress) + " -- " + std::to_string(seconds) +
         " s" +
         (member.stopped  ? ", stopping"
          : member.halted ? ", halting after this step"
                          : "");
}

// The next VNet to start: the first in input order of a subscription with the fewest VNets running, since
// Azure's request limits are per subscription (a fleet listed account by account would otherwise run
// all at once in the first subscription's budget while the others' stay unused).
std::size_t nextToStart(const std::vector<VnetTarget>& targets, const std::vector<bool>& begun,
                        const std::vector<Member>& running) {
  std::map<std::string, std::size_t> busy;
  for (const Member& member : running) ++busy[toLower(targets[member.index].subscriptionId)];
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (begun[i]) continue;
    if (!best || busy[toLower(targets[i].subscriptionId)] < busy[toLower(targets[*best].subscriptionId)])
      best = i;
  }
  return *best;
}

}  // namespace

std::string memberLogFolder(const std::string& logFolder, const std::string& stateKey) {
  std::string name = stateFileName(stateKey);
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
  return logFolder + "/" + name;
}

VnetResult resultFromReport(const Document& vnet) {
  VnetResult result;
  result.target = {toText(get(vnet, "subscriptionId")), toText(get(vnet, "name"))};
  result.outcome = outcomeNamed(toText(get(vnet, "outcome")));
  result.interrupted = get(vnet, "interrupted") == true;
  const Document& message = get(vnet, "message");
  if (message.is_string()) result.message = message.get<std::string>();
  const Document& seconds = get(vnet, "seconds");
  if (seconds.is_number()) result.seconds = seconds.get<double>();
  const Document& steps = get(vnet, "steps");
  if (steps.is_array()) result.steps = steps;
  for (const auto& step : result.steps) {
    const Document& records = get(step, "records");
    if (records.is_number_unsigned())
      result.counters.records[toText(get(step, "name"))] = records.get<std::size_t>();
  }
  Counters& counters = result.counters;
  auto each = [&vnet](const char* member, const std::function<void(const Document&)>& take) {
    const Document& items = get(vnet, member);
    if (items.is_array())
      for (const auto& item : items) take(item);
  };
  each("changes",
       [&](const Document& change) { counters.subnetsSwitched += get(change, "step") == "subnets"; });
  each("skipped", [&](const Document& item) {
    if (get(item, "step") == "subnets") {
      ++counters.subnetsSkipped;
    } else {
      ++counters.otherSkipped;
    }
  });
  each("alerts", [&](const Document&) { ++counters.alerts; });
  each("errors", [&](const Document&) { ++counters.errors; });
  result.facts = {{"id", get(vnet, "id")}};
  result.report = vnet;
  return result;
}

void becomeFleetMember() {
  // Its progress goes to a pipe the parent reads: should the parent die, a write there must not kill it
  // before it has finished its write in flight and saved its state.
  ::signal(SIGPIPE, SIG_IGN);
  // Stopped as by SIGTERM (the write in flight finishes, the state is saved) when the parent dies.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const char* parent = std::getenv(PARENT_PID_ENV);
  if (parent && std::atoi(parent) != static_cast<int>(::getppid())) requestStop();
}

FleetResults runFleet(const std::vector<VnetTarget>& targets, const FleetRun& run, std::ostream& err) {
  const Options& options = run.options;
  std::vector<std::optional<VnetResult>> results(targets.size());
  std::vector<Member> running;
  ProgressBoard board(err, run.showProgress);
  std::vector<bool> begun(targets.size(), false);
  std::size_t started = 0;
  std::optional<std::size_t> stoppedAt;  // the VNet whose stop halts the run
  std::string lockLost;
  bool forwardedStop = false;

  // The members inherit the state folder's lock, so the states stay locked while any of them runs, even
  // should this process die first.
  if (const int shared = run.lock ? run.lock->sharedDescriptor() : -1; shared >= 0)
    ::fcntl(shared, F_SETFD, ::fcntl(shared, F_GETFD) & ~FD_CLOEXEC);
  log()->info("- " + std::to_string(targets.size()) + " VNets, " + std::to_string(options.parallel) +
              " at once, each in a process of its own; each VNet's log is in " + run.logFolder +
              "/<subscription>@<vnet>/dm.log");
  auto haltOthers = [&running](bool stop) {
    for (Member& member : running) {
      if (stop && !member.stopped) {
        ::kill(member.pid, SIGTERM);
        member.stopped = true;
      } else if (!stop && !member.halted) {
        ::kill(member.pid, SIGUSR1);
        member.halted = true;
      }
    }
  };

  while (true) {
    const bool stopping = stopRequested() || !lockLost.empty();
    while (!stopping && !stoppedAt && running.size() < static_cast<std::size_t>(options.parallel) &&
           started < targets.size()) {
      const std::size_t index = nextToStart(targets, begun, running);
      const VnetTarget& target = targets[index];
      const std::string folder = memberLogFolder(run.logFolder, target.stateKey());
      begun[index] = true;
      ++started;
      try {
        fs::create_directories(folder);
        running.push_back(start(run.program, memberCommandLine(options, target.stateKey()),
                                folder + "/report.json", index));
      } catch (const std::exception& e) {
        // The machine cannot start more (no processes, no files): the VNet is untouched, and so are the
        // ones not started after it; those running finish.
        VnetResult failed;
        failed.target = target;
        failed.outcome = Outcome::Failed;
        failed.message = std::string("cannot start its process: ") + e.what();
        failed.counters.errors = 1;
        log()->error("**Error** " + target.vnetName + ": " + failed.message + " -- skipped");
        results[index] = std::move(failed);
        stoppedAt = index;
        break;
      }
      // A signal that came before the member was registered is sent on here.
      if (stopRequested()) ::kill(running.back().pid, SIGTERM), running.back().stopped = true;
    }
    if (running.empty()) break;
    if (stopping && !forwardedStop) {
      // The signal handler sent it on already; a lost lock is sent on here.
      if (!lockLost.empty()) haltOthers(true);
      for (Member& member : running) member.stopped = true;
      forwardedStop = true;
    }
    for (const Member& member : running)
      board.set(std::to_string(member.pid), boardLine(member, targets[member.index]));
    board.draw();

    std::vector<pollfd> fds;
    for (const Member& member : running) fds.push_back({member.errFd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), 250);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot follow the VNets' processes");
    std::vector<std::size_t> ended;
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        takeLines(running[i], std::string(buffer, static_cast<std::size_t>(n)), false);
      } else if (n == 0 || errno != EINTR) {
        ended.push_back(i);
      }
    }
    // Latest first, so the indexes stay valid while members are taken out.
    for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
      Member member = running[*it];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(*it));
      takeLines(member, "", true);
      ::close(member.errFd);
      int status = 0;
      while (::waitpid(member.pid, &status, 0) < 0 && errno == EINTR) {
      }
      unregisterChild(member.pid);
      board.remove(std::to_string(member.pid));
      const VnetTarget& target = targets[member.index];
      VnetResult result = finish(member, target, status, memberLogFolder(run.logFolder, target.stateKey()));
      board.clear();
      log()->info("  " + summaryLine(result, options.command, options.dryRun));
      const Document& errors = get(result.report, "errors");
      if (errors.is_array()) {
        for (const auto& line : errors)
          log()->error("  " + target.vnetName + ": " + toText(get(line, "text")));
      }
      // A VNet stopped by an error stops the switch (not a revert: each VNet it restores is one less left
      // switched); the others finish the step under way.
      const bool stops =
          result.outcome == Outcome::Stopped && (options.command != Command::Revert || result.interrupted);
      if (stops && !stoppedAt && !stopRequested()) {
        stoppedAt = member.index;
        if (options.command != Command::Revert) haltOthers(false);
      }
      results[member.index] = std::move(result);
    }
    if (run.lock && lockLost.empty()) {
      try {
        run.lock->check();
      } catch (const StateError& e) {
        lockLost = e.what();
      }
    }
  }
  board.clear();

  std::vector<VnetResult> all;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (results[i]) {
      all.push_back(std::move(*results[i]));
    } else {
      all.push_back(
          notStartedResult(targets[i], stoppedAt ? targets[*stoppedAt].vnetName : "", options.command));
    }
  }
  return {std::move(all), lockLost};
}

ProgressBoard::ProgressBoard(std::ostream& out, bool enabled, std::size_t width)
    : out_(out), enabled_(enabled), width_(width) {}

void ProgressBoard::set(const std::string& key, const std::string& line) {
  for (auto& entry : lines_) {
    if (entry.first == key) {
      entry.second = line;
      return;
    }
  }
  lines_.emplace_back(key, line);
}

void ProgressBoard::remove(const std::string& key) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->first == key) {
      lines_.erase(it);
      return;
    }
  }
}

void ProgressBoard::clear() {
  if (!enabled_ || drawn_ == 0) return;
  // To the start of the first line drawn, then erase to the end of the screen.
  out_ << "\x1b[" << drawn_ << "F\x1b[J" << std::flush;
  drawn_ = 0;
}

void ProgressBoard::draw() {
  if (!enabled_) return;
  clear();
  for (const auto& [key, line] : lines_) {
    // A line wider than the terminal would wrap, and the next erase would miss a line.
    out_ << (line.size() > width_ ? line.substr(0, width_ - 1) : line) << "\n";
  }
  drawn_ = lines_.size();
  out_ << std::flush;
}

}  // namespace dm::driver
