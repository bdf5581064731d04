#pragma once
// Stopping a run on SIGINT or SIGTERM without leaving a half-made write behind.
//
// The first signal asks the run to stop: the write in flight (and the polls of its operation) finishes,
// no new write starts, the step is marked stopped in the state and the run ends with EXIT_INTERRUPTED. A
// second signal ends the process at once; the state on disk is then as a crash leaves it, which the
// revert can use (it is saved atomically, with what a step may change recorded before it starts).
#include <memory>

#include "dm/azure/http.hpp"

namespace dm::driver {

/// Thrown instead of starting a write once a stop was asked. Not a std::exception: the switching
/// operations catch std::exception around each item and would take it for that item's failure.
struct Interrupted {};

/// Whether a stop was asked (a first signal, or requestStop()).
bool stopRequested();
/// Asks the run to stop, as a first signal does.
void requestStop();
/// Forgets a stop request (tests).
void clearStopRequest();
/// Throws Interrupted when a stop was asked.
void throwIfStopRequested();

/// Whether the run was asked to start no further step (SIGUSR1, or requestHalt()): a parallel run asks
/// this of its other VNets when one of them stopped with an error. Unlike a stop, the step under way
/// finishes with all its writes.
bool haltRequested();
void requestHalt();

/// Installs the SIGINT and SIGTERM handlers: the first asks to stop (with a line on stderr), the second
/// ends the process at once with EXIT_INTERRUPTED; and the SIGUSR1 handler, which asks for a halt.
/// Each SIGINT or SIGTERM is also sent on, as SIGTERM, to the processes registered below.
void installStopSignals();

/// The processes a parallel run started (one per VNet): they get each stop signal this process gets, so
/// a stop reaches them even though they run in process groups of their own (a terminal's Ctrl-C reaches
/// only this one). At most MAX_FORWARDED at once; registerChild() returns false when full.
inline constexpr int MAX_FORWARDED = 256;
bool registerChild(int pid);
void unregisterChild(int pid);

/// Sends requests through `inner`, but refuses to start a write (PUT, PATCH, DELETE) to Resource
/// Manager (URLs under `resourceManager`) once a stop was asked, by throwing Interrupted. Reads, token
/// requests, polls and the state store's own writes still go, so a write in flight finishes and the state
/// is saved.
class StopGuardTransport : public azure::HttpTransport {
 public:
  StopGuardTransport(std::shared_ptr<azure::HttpTransport> inner, std::string resourceManager);
  azure::HttpResponse send(const azure::HttpRequest& request) override;

 private:
  std::shared_ptr<azure::HttpTransport> inner_;
  std::string resourceManager_;
};

}  // namespace dm::driver
