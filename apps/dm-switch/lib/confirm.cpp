/*
 * Decides whether a run must be confirmed and, on a terminal, asks: it runs this program again as
 * a dry run, reads that run's JSON report from a pipe, turns the report into lines per VNet and
 * accepts only the answer "yes". previewCommandLine() builds the child's arguments, and
 * confirmOnTerminal() spawns the child and passes its parsed report through previewText() to
 * askToGoOn().
 */
#include "confirm.hpp"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <istream>
#include <ostream>
#include <sstream>

// posix_spawn() is handed this process's environment, so the child sees the same variables,
// credentials included.
extern char** environ;

namespace dm::driver {
namespace {

// A null value shows as "(none)", a string without JSON quotes, and anything else as compact JSON.
std::string shown(const Document& value) {
  return value.is_null() ? "(none)" : value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

bool needsConfirmation(const Options& options) {
  return (options.command == Command::Switch || options.command == Command::Revert) && !options.dryRun &&
         !options.yes;
}

std::vector<std::string> previewCommandLine(const Options& options) {
  // A switch is previewed by plan, and a revert by revert --dry-run. "--output json" is always
  // appended, so the parent can parse the child's stdout.
  std::vector<std::string> line = {options.command == Command::Revert ? "revert" : "plan"};
  if (options.command == Command::Revert) line.push_back("--dry-run");
  for (const auto& vnet : options.vnets) line.insert(line.end(), {"--vnet", vnet});
  if (options.force && options.command == Command::Switch) line.push_back("--force");
  const auto location = locationArguments(options);
  line.insert(line.end(), location.begin(), location.end());
  line.insert(line.end(), {"--output", "json"});
  return line;
}

std::string previewText(const Document& report) {
  std::ostringstream text;
  for (const auto& vnet : get(report, "vnets")) {
    const Document& changes = get(vnet, "changes");
    // For example, two changes and a message give "vnet1: 2 change(s) -- message". A missing
    // "changes" array counts as 0.
    text << toText(get(vnet, "name")) << ": " << (changes.is_array() ? changes.size() : 0) << " change(s)";
    const Document& message = get(vnet, "message");
    if (message.is_string()) text << " -- " << message.get<std::string>();
    text << "\n";
    for (const auto& change : changes) {
      text << "  " << toText(get(change, "resourceId")) << " " << toText(get(change, "property")) << ": "
           << shown(get(change, "old")) << " -> " << shown(get(change, "new")) << "\n";
    }
    const Document& skipped = get(vnet, "skipped");
    if (skipped.is_array() && !skipped.empty()) text << "  (" << skipped.size() << " item(s) skipped)\n";
  }
  return text.str();
}

bool askToGoOn(const Options& options, const std::string& preview, std::istream& in, std::ostream& out) {
  const bool revert = options.command == Command::Revert;
  out << (revert ? "The revert will undo these changes:\n" : "The switch will make these changes:\n")
      << preview << "\nDo you want to " << (revert ? "revert" : "switch")
      << " these VNets? Only 'yes' will be accepted: " << std::flush;
  std::string answer;
  // At end of input the answer stays empty, so it counts as no, and so do "y" and "Yes".
  std::getline(in, answer);
  return answer == "yes";
}

bool confirmOnTerminal(const Options& options) {
  // The preview runs as a program of its own: a dry run cannot be undone inside this process.
  std::vector<std::string> args = previewCommandLine(options);
  args.insert(args.begin(), "dm-switch");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes into the pipe and its stderr to /dev/null, so only the report is read.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // An interrupted read is retried, and any other read error ends reading with what came so far.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(out[0]);
  int status = -1;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With exceptions off, text that is not JSON gives a discarded document instead of throwing.
  const Document report = Document::parse(text, nullptr, false);
  // EXIT_PARTIAL is accepted as well, since a partial preview still carries a full report.
  if (spawned != 0 || (exit != EXIT_DONE && exit != EXIT_PARTIAL) || report.is_discarded()) {
    std::cerr << "dm-switch: the preview of what would change failed (exit status " << exit
              << "); nothing was changed. Run the plan (or revert --dry-run) to see why.\n";
    return false;
  }
  return askToGoOn(options, previewText(report), std::cin, std::cerr);
}

}  // namespace dm::driver
