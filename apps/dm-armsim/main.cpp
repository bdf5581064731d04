// dm-armsim: the simulated Azure Resource Manager, token endpoint and controller over HTTPS.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "options.hpp"
#include "simulator.hpp"

int main(int argc, char** argv) {
  const auto parsed = dm::armsim::parseOptions(argc, argv);
  if (!parsed.options) return parsed.exitStatus;

  // Signals are taken synchronously by this thread; every server thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    dm::armsim::Simulator simulator(*parsed.options);
    simulator.start();
    std::cout << "listening on " << simulator.baseUrl() << std::endl;
    std::cout << "CA file: " << simulator.caFile() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "stopping on " << (received == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
    if (!simulator.stop(std::chrono::seconds(2))) {
      // Clients still hold idle keep-alive connections; the state is saved, so end without waiting for them.
      std::cout << "closing connections still open" << std::endl;
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "dm-armsim: " << error.what() << std::endl;
    return 1;
  }
}
