#pragma once
// The command line of dm-armsim.
#include <optional>
#include <string>
#include <vector>

namespace dm::armsim {

struct Options {
  std::string topology;
  int port = 0;
  std::string portFile;
  std::string certDir;
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  int lroDelayMs = 0;
  int pageSize = 0;
  std::string faults;
  bool throttle = false;
  std::string throttleReads;  // "SIZE/RATE"; empty: Azure's default
  std::string throttleWrites;
  std::string throttleDeletes;
  double throttleSubscriptionFactor = 15;
  std::optional<int> retryAfter;
  int tokenLifetime = 3599;
  std::string saveOnExit;
};

/// Parses the arguments (argv[0] included). Returns the options, or the exit status when the program should
/// end at once (0 after --help, 1 after a usage error, with the text already printed).
struct Parsed {
  std::optional<Options> options;
  int exitStatus = 0;
};
Parsed parseOptions(int argc, const char* const* argv);

}  // namespace dm::armsim
