/*
 * Starts dm-armsim as a child process in a fresh temporary folder holding the topology, port file,
 * certificates and output log, then polls the port file until the program writes its port. A curl
 * transport trusting the program's CA serves the /_sim control endpoints; control and requests go
 * through it, and stop drops it before signalling so no keep-alive connection stays open. The
 * destructor stops the process and removes the folder, so each instance owns one process and one
 * folder.
 */
#include "support/armsim_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "azure/rest/curl_transport.hpp"
#include "support/server_process.hpp"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

fs::path freshDir() {
  std::string pattern = (fs::temp_directory_path() / "dm-armsim-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so on success pattern holds the created
  // folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

ArmSimProcess::ArmSimProcess(const Document& topology, std::vector<std::string> arguments)
    : dir_(freshDir()) {
  std::ofstream(dir_ / "topology.json") << topology.dump(2);
  // Port 0 lets the program pick a free port and write it to the port file.
  std::vector<std::string> argv = {DM_BINARY_DIR "/bin/dm-armsim",
                                   "--topology",
                                   (dir_ / "topology.json").string(),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   (dir_ / "port").string(),
                                   "--cert-dir",
                                   (dir_ / "certs").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_ = spawnServer(std::move(argv), dir_ / "output.log", SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = readTextFile(dir_ / "port");
    // The port counts only once the file ends with a newline, so a number still being written is
    // not read.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      break;
    }
    int status = 0;
    // WNOHANG checks without blocking whether the child has ended; pid_ becomes -1 so stop does
    // not signal or wait for a process that is gone.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("dm-armsim ended before listening:\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // port_ still 0 means the deadline passed; the process is stopped here because the destructor
  // does not run when a constructor throws.
  if (port_ == 0) {
    stop();
    throw std::runtime_error("dm-armsim did not listen within 30 s:\n" + output());
  }
  azure::rest::CurlOptions options;
  options.caFile = caFile();
  control_ = std::make_shared<azure::rest::CurlTransport>(options);
}

ArmSimProcess::~ArmSimProcess() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

int ArmSimProcess::stop() {
  // Returns 0 when already stopped, so a second call, as from the destructor after an explicit
  // stop, does nothing.
  if (pid_ <= 0) return 0;
  control_.reset();  // closes its keep-alive connection
  const int status = stopServer(pid_, SIGTERM, std::chrono::seconds(10));
  pid_ = -1;
  return status;
}

std::string ArmSimProcess::output() const { return readTextFile(dir_ / "output.log"); }

Document ArmSimProcess::control(const std::string& method, const std::string& path, const Document& body) {
  azure::HttpRequest request;
  request.method = method;
  request.url = baseUrl() + path;
  if (!body.is_null()) {
    request.body = body.dump();
    request.setHeader("Content-Type", "application/json");
  }
  const azure::HttpResponse response = control_->send(request);
  // Any non-2xx answer throws with its body, so a bad control call fails the test where it is
  // made.
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(response.status) + ": " +
                             response.body);
  }
  // An empty reply body becomes a null Document instead of a parse error.
  return response.body.empty() ? Document() : Document::parse(response.body);
}

std::vector<Document> ArmSimProcess::requests() {
  std::vector<Document> out;
  const Document log = control("GET", "/_sim/requests");
  for (const auto& entry : log["requests"]) out.push_back(entry);
  return out;
}

}  // namespace dm::testing
