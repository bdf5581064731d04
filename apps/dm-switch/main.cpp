// dm-switch: the stage driver that switches the traffic of Azure spoke VNets and reverts it.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "azure_backend.hpp"
#include "confirm.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"
#include "interrupt.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  dm::driver::ProgressFn progress;
  if (::isatty(STDERR_FILENO)) {
    progress = [](std::size_t index, std::size_t count, const std::string& title) {
      std::cerr << "[" << index << "/" << count << "] " << title << "..." << std::endl;
    };
  }
  dm::driver::installStopSignals();
  try {
    auto backend = dm::driver::makeAzureBackend();
    // Only an operator at a terminal is asked; a script must say --yes.
    dm::driver::ConfirmFn confirm;
    if (::isatty(STDIN_FILENO)) confirm = dm::driver::confirmOnTerminal;
    // A parallel run starts this same program once per VNet.
    return dm::driver::runApp(args, *backend, std::cout, std::cerr, progress, confirm, "/proc/self/exe");
  } catch (const dm::ProcessExit& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    std::cerr << "dm-switch: error: " << dm::redact(e.what()) << std::endl;
    return dm::driver::EXIT_STOPPED;
  }
}
