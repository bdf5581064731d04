#pragma once
// Starting and stopping a server program for a test (the simulator, the storage emulator): its output in a
// log file, its end tied to the test's.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dm::testing {

/// Starts `argv` (argv[0] a path) with stdout and stderr written to `logFile`; the program gets
/// `deathSignal` should the test process die first. Returns its pid; throws std::runtime_error when it
/// cannot fork.
pid_t spawnServer(std::vector<std::string> argv, const std::filesystem::path& logFile, int deathSignal);

/// Sends `signal`, waits up to `grace`, then SIGKILL. Returns the exit status (128 + signal when a signal
/// ended it).
int stopServer(pid_t pid, int signal, std::chrono::seconds grace);

/// A file's whole text ("" when it cannot be read).
std::string readTextFile(const std::filesystem::path& file);

}  // namespace dm::testing
