#include "sim/faults.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "dm/core/errors.hpp"

namespace dm::sim {
namespace {

std::string defaultCode(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalServerError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return "InjectedFault";
  }
}

Fault parseFault(const Document& entry, std::size_t index) {
  const std::string where = "faults[" + std::to_string(index) + "]";
  auto fail = [&where](const std::string& what) { throw ConfigError(where + ": " + what); };
  if (!entry.is_object()) fail("must be an object");
  static const std::vector<std::string> known = {"method",  "path", "status", "code",  "message",  "headers",
                                                 "delayMs", "drop", "skip",   "times", "operation"};
  for (const auto& item : entry.items()) {
    if (std::find(known.begin(), known.end(), item.key()) == known.end())
      fail("unknown field \"" + item.key() + "\"");
  }
  Fault fault;
  if (has(entry, "method")) {
    if (!entry["method"].is_string()) fail("\"method\" must be a text");
    fault.method = entry["method"].get<std::string>();
  }
  if (!get(entry, "path").is_string() || entry["path"].get<std::string>().empty())
    fail("needs a \"path\" pattern");
  fault.path = entry["path"].get<std::string>();
  auto integer = [&](const char* key, int low, int high) -> std::optional<int> {
    if (!has(entry, key)) return std::nullopt;
    const Document& value = entry[key];
    if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
      fail("\"" + std::string(key) + "\" must be a whole number from " + std::to_string(low) + " to " +
           std::to_string(high));
    }
    return value.get<int>();
  };
  fault.status = integer("status", 100, 599);
  fault.delay = std::chrono::milliseconds(integer("delayMs", 0, 3'600'000).value_or(0));
  fault.skip = integer("skip", 0, 1'000'000'000).value_or(0);
  fault.times = integer("times", 1, 1'000'000'000);
  if (has(entry, "drop")) {
    if (!entry["drop"].is_boolean()) fail("\"drop\" must be true or false");
    fault.drop = entry["drop"].get<bool>();
  }
  for (auto [key, target] : {std::pair{"code", &fault.code}, std::pair{"message", &fault.message}}) {
    if (has(entry, key)) {
      if (!entry[key].is_string()) fail("\"" + std::string(key) + "\" must be a text");
      *target = entry[key].get<std::string>();
    }
  }
  if (has(entry, "headers")) {
    if (!entry["headers"].is_object()) fail("\"headers\" must be an object of texts");
    for (const auto& item : entry["headers"].items()) {
      if (!item.value().is_string()) fail("header \"" + item.key() + "\" must be a text");
      fault.headers.emplace_back(item.key(), item.value().get<std::string>());
    }
  }
  if (has(entry, "operation")) {
    const Document& value = entry["operation"];
    if (value != "Failed" && value != "Canceled") fail("\"operation\" must be \"Failed\" or \"Canceled\"");
    fault.operation = value.get<std::string>();
    if (toLower(fault.method) != "put" && toLower(fault.method) != "delete")
      fail("\"operation\" needs \"method\" PUT or DELETE");
    if (fault.status || fault.drop) fail("\"operation\" excludes \"status\" and \"drop\"");
  }
  if (!fault.status && !fault.drop && fault.delay.count() == 0 && fault.operation.empty())
    fail("needs \"status\", \"delayMs\", \"drop\" or \"operation\"");
  if (fault.status && fault.drop) fail("\"status\" and \"drop\" exclude each other");
  return fault;
}

Document faultJson(const Fault& fault) {
  Document out{{"method", fault.method}, {"path", fault.path}};
  if (fault.status) out["status"] = *fault.status;
  if (!fault.code.empty()) out["code"] = fault.code;
  if (!fault.message.empty()) out["message"] = fault.message;
  if (!fault.headers.empty()) {
    out["headers"] = Document::object();
    for (const auto& [name, value] : fault.headers) out["headers"][name] = value;
  }
  if (fault.delay.count() > 0) out["delayMs"] = fault.delay.count();
  if (fault.drop) out["drop"] = true;
  if (!fault.operation.empty()) out["operation"] = fault.operation;
  if (fault.skip > 0) out["skip"] = fault.skip;
  if (fault.times) out["times"] = *fault.times;
  return out;
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& text) {
  // Iterative matching with one back-track point: linear in practice, no recursion depth.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<Fault> FaultSet::parse(const Document& document) {
  const Document* list = &document;
  if (document.is_object()) list = &get(document, "faults");
  if (!list->is_array()) throw ConfigError("faults: expected {\"faults\": [...]} or a list of faults");
  std::vector<Fault> faults;
  for (std::size_t i = 0; i < list->size(); ++i) faults.push_back(parseFault((*list)[i], i));
  return faults;
}

std::vector<Fault> FaultSet::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw ConfigError(file.string() + ": cannot read the faults file");
  std::stringstream text;
  text << in.rdbuf();
  const Document document = Document::parse(text.str(), nullptr, false);
  if (document.is_discarded()) throw ConfigError(file.string() + ": not valid JSON");
  try {
    return parse(document);
  } catch (const ConfigError& error) {
    throw ConfigError(file.string() + ": " + error.what());
  }
}

void FaultSet::add(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({std::move(fault)});
}

void FaultSet::add(const std::vector<Fault>& faults) {
  for (const auto& fault : faults) add(fault);
}

void FaultSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::optional<Fault> FaultSet::take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : entries_) {
    const Fault& fault = entry.fault;
    if (fault.method != "*" && toLower(fault.method) != toLower(method)) continue;
    if (!globMatch(fault.path, path)) continue;
    if (fault.times && entry.fired >= *fault.times) continue;
    if (entry.seen++ < fault.skip) continue;
    ++entry.fired;
    return fault;
  }
  return std::nullopt;
}

Document FaultSet::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Document list = Document::array();
  for (const auto& entry : entries_) {
    Document item = faultJson(entry.fault);
    item["fired"] = entry.fired;
    list.push_back(std::move(item));
  }
  return {{"faults", list}};
}

FaultInjector::FaultInjector(std::shared_ptr<Handler> inner, std::shared_ptr<FaultSet> faults, Sleep sleep)
    : inner_(std::move(inner)), faults_(std::move(faults)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

azure::HttpResponse FaultInjector::handle(const azure::HttpRequest& request) {
  const std::string path = azure::UrlParts::parse(request.url).path;
  const auto fault = faults_->take(request.method, path);
  if (!fault) return inner_->handle(request);
  if (fault->delay.count() > 0) sleep_(fault->delay);
  if (fault->drop)
    throw azure::TransportError("connection dropped by an injected fault on " + request.method + " " + path);
  if (!fault->operation.empty()) {
    // Accepted as usual, never applied; the ARM handler reports this end to the status polls.
    const bool canceled = fault->operation == "Canceled";
    azure::HttpRequest accepted = request;
    accepted.setHeader(
        OPERATION_OUTCOME_HEADER,
        Document{{"status", fault->operation},
                 {"code", !fault->code.empty() ? fault->code
                          : canceled           ? "Canceled"
                                               : "InternalServerError"},
                 {"message", !fault->message.empty() ? fault->message
                                                     : "The operation of " + request.method + " " + path +
                                                           " " + (canceled ? "was canceled." : "failed.")}}
            .dump());
    return inner_->handle(accepted);
  }
  if (!fault->status) return inner_->handle(request);
  azure::HttpResponse response;
  response.status = *fault->status;
  response.headers = fault->headers;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  const std::string code = fault->code.empty() ? defaultCode(*fault->status) : fault->code;
  const std::string message =
      fault->message.empty() ? "Injected fault on " + request.method + " " + path + "." : fault->message;
  response.body = Document{{"error", {{"code", code}, {"message", message}}}}.dump();
  stampAzureHeaders(request, response);
  return response;
}

}  // namespace dm::sim
