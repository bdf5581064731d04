#pragma once
// Injected faults: requests matching a method and a path pattern get a chosen status, a delay, or a
// dropped connection, a given number of times.
//
// File format (JSON): {"faults": [<fault>, ...]} or a bare list, each fault:
//   {"method": "PUT" | "*", "path": "/subscriptions/*/subnets/*"   (glob: * any text, ? one character;
//                                                                     matched against the path without query,
//                                                                     ignoring case),
//    "status": 503, "code": "ServerBusy", "message": "...", "headers": {"Retry-After": "0"},
//    "delayMs": 200, "drop": false, "skip": 0, "times": 2}
// "times" absent: every matching request, for ever. "skip": matching requests let through first.
// A fault needs at least one of status, delayMs, drop or operation. A delay alone delays and then serves
// normally.
//   "operation": "Failed" | "Canceled"   (method PUT or DELETE only): the write is accepted as usual
//       (201/200/202 with Azure-AsyncOperation) but never applied, and its status polls end with
//       {"status": "Failed", "error": {"code": <code>, "message": <message>}}, as Azure reports a long-running
//       operation that failed; "code"/"message" default to InternalServerError / Canceled and a text
//       naming the request.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "sim/handler.hpp"

namespace dm::sim {

struct Fault {
  std::string method = "*";
  std::string path;
  std::optional<int> status;
  std::string code;
  std::string message;
  azure::HttpHeaders headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::string operation;  // "Failed" or "Canceled": the write's operation ends so; empty: no such fault
  int skip = 0;
  std::optional<int> times;
};

/// True when `text` matches the glob `pattern` (* any run of characters, ? one), ignoring ASCII case.
bool globMatch(const std::string& pattern, const std::string& text);

/// Thread-safe list of faults with their remaining counts.
class FaultSet {
 public:
  /// Parses the file format above. Throws ConfigError naming the entry index and field.
  static std::vector<Fault> parse(const Document& document);
  /// Reads and parses a file; throws ConfigError naming the file.
  static std::vector<Fault> load(const std::filesystem::path& file);

  void add(Fault fault);
  void add(const std::vector<Fault>& faults);
  void clear();
  /// The first fault that matches and still fires, consuming one of its times; nullopt when none.
  std::optional<Fault> take(const std::string& method, const std::string& path);
  /// Every fault with the number of times it fired: {"faults":[{... , "fired": n}]}.
  Document describe() const;

 private:
  struct Entry {
    Fault fault;
    int seen = 0;
    int fired = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

/// A handler that applies a FaultSet before handing requests on. A dropped connection is a thrown
/// TransportError: dm-armsim aborts the reply, in-process callers see the same error a socket would give.
class FaultInjector : public Handler {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  FaultInjector(std::shared_ptr<Handler> inner, std::shared_ptr<FaultSet> faults, Sleep sleep = {});
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

 private:
  std::shared_ptr<Handler> inner_;
  std::shared_ptr<FaultSet> faults_;
  Sleep sleep_;
};

}  // namespace dm::sim
