#include "azure/rest/curl_transport.hpp"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#ifndef DM_VERSION
#define DM_VERSION "0.0.0"
#endif

namespace dm::azure::rest {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct Exchange {
  HttpResponse response;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->response.body.size() + bytes > exchange->limit) {
    exchange->tooLarge = true;
    return 0;  // makes curl abort the transfer
  }
  exchange->response.body.append(data, bytes);
  return bytes;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  const std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue"): only the last reply's headers count.
    exchange->response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    exchange->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return bytes;
}

template <class T>
void setOpt(CURL* handle, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw TransportError(std::string("curl option refused: ") + curl_easy_strerror(code));
}

// The URL without its query: safe for error texts (a query may carry tokens).
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

struct CurlTransport::Pool {
  std::mutex mutex;
  std::vector<Handle> idle;

  Handle take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        Handle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    Handle handle(curl_easy_init());
    if (!handle) throw TransportError("curl could not create a handle");
    return handle;
  }

  void give(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(handle));
  }
};

CurlTransport::CurlTransport(CurlOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
  if (options_.userAgent.empty()) options_.userAgent = userAgent();
}

CurlTransport::~CurlTransport() = default;

HttpResponse CurlTransport::send(const HttpRequest& request) {
  Handle handle = pool_->take();
  CURL* curl = handle.get();
  // Resetting keeps the handle's open connections and TLS sessions; only the options are cleared.
  curl_easy_reset(curl);

  Exchange exchange;
  exchange.limit = options_.maxResponseBytes;
  char errorText[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw TransportError("out of memory building request headers");
    (void)headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  if (!request.header("Expect")) addHeader("Expect:");  // no 100-continue round trip

  setOpt(curl, CURLOPT_URL, request.url.c_str());
  setOpt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  setOpt(curl, CURLOPT_NOSIGNAL, 1L);
  setOpt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  setOpt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) setOpt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  setOpt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  setOpt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
  setOpt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  setOpt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  setOpt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
  setOpt(curl, CURLOPT_ACCEPT_ENCODING, "");
  setOpt(curl, CURLOPT_ERRORBUFFER, errorText);
  setOpt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  setOpt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  setOpt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  setOpt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&exchange));

  if (request.method == "GET") {
    setOpt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    setOpt(curl, CURLOPT_NOBODY, 1L);
  } else {
    setOpt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      setOpt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      setOpt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }
  setOpt(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // A failed transfer may leave the connection in any state; a fresh handle is the safe choice.
    handle.reset();
    std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
    if (exchange.tooLarge) detail = "reply larger than " + std::to_string(exchange.limit) + " bytes";
    throw TransportError(request.method + " " + withoutQuery(request.url) + ": " + trim(detail));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  pool_->give(std::move(handle));
  return std::move(exchange.response);
}

std::string userAgent() { return std::string("dm/") + DM_VERSION; }

}  // namespace dm::azure::rest
