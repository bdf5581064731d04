/*
 * Keeps process-wide stop and halt flags set by signal handlers, and a fixed table of child pids
 * that each stop signal is sent on to as SIGTERM. A first SIGINT or SIGTERM sets the stop flag; a
 * second exits at once. StopGuardTransport checks the flag before each Resource Manager write.
 */
#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "options.hpp"

namespace dm::driver {
namespace {

std::atomic<int> signalsReceived{0};
std::atomic<bool> stopAsked{false};
std::atomic<bool> haltAsked{false};
// Atomic slots, so the handler can read them while registerChild and unregisterChild change them.
std::atomic<int> children[MAX_FORWARDED];  // 0: a free slot

void forwardToChildren() {
  for (auto& child : children) {
    const int pid = child.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

void writeStderr(const char* text) {
  // Only async-signal-safe calls here.
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

extern "C" void onStopSignal(int) {
  forwardToChildren();
  // fetch_add returns the count before this signal: 0 on the first, so the second (count 1) exits
  // at once without unwinding.
  if (signalsReceived.fetch_add(1) >= 1) {
    writeStderr(
        "\ndm-switch: stopped at once by a second signal; the saved state lets revert undo what was done\n");
    ::_exit(EXIT_INTERRUPTED);
  }
  stopAsked.store(true);
  writeStderr("\ndm-switch: stopping after the write in flight; press Ctrl-C again to stop at once\n");
}

extern "C" void onHaltSignal(int) { haltAsked.store(true); }

}  // namespace

bool haltRequested() { return haltAsked.load(); }

void requestHalt() { haltAsked.store(true); }

bool registerChild(int pid) {
  for (auto& child : children) {
    int free = 0;
    // Writes pid only if the slot still holds 0, so a taken slot is never overwritten.
    if (child.compare_exchange_strong(free, pid)) return true;
  }
  return false;
}

void unregisterChild(int pid) {
  for (auto& child : children) {
    // Clears every slot holding pid; other slots are left as they are.
    int expected = pid;
    child.compare_exchange_strong(expected, 0);
  }
}

bool stopRequested() { return stopAsked.load(); }

void requestStop() { stopAsked.store(true); }

void clearStopRequest() {
  stopAsked.store(false);
  haltAsked.store(false);
  signalsReceived.store(0);
}

void throwIfStopRequested() {
  if (stopRequested()) throw Interrupted{};
}

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // System calls cut short by the handler resume rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction halt {};
  halt.sa_handler = onHaltSignal;
  sigemptyset(&halt.sa_mask);
  halt.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &halt, nullptr);
}

StopGuardTransport::StopGuardTransport(std::shared_ptr<azure::HttpTransport> inner,
                                       std::string resourceManager)
    : inner_(std::move(inner)), resourceManager_(std::move(resourceManager)) {
  while (!resourceManager_.empty() && resourceManager_.back() == '/') resourceManager_.pop_back();
  // Exactly one trailing slash, so the prefix test matches only URLs under it: both "X" and "X//"
  // become "X/".
  resourceManager_ += '/';
}

azure::HttpResponse StopGuardTransport::send(const azure::HttpRequest& request) {
  const bool write = request.method == "PUT" || request.method == "PATCH" || request.method == "DELETE";
  if (write && request.url.rfind(resourceManager_, 0) == 0) throwIfStopRequested();
  return inner_->send(request);
}

}  // namespace dm::driver
