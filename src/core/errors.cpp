#include "dm/core/errors.hpp"

#include "dm/core/redaction.hpp"

namespace dm {

LookupError::LookupError(const std::string& key, const std::string& message)
    : std::runtime_error(message), key_(key) {}

LookupError LookupError::missingKey(const std::string& key) {
  return LookupError(key, "missing key '" + key + "'");
}

LookupError LookupError::badIndex(long index, std::size_t size, const std::string& what) {
  return LookupError(std::to_string(index), "index " + std::to_string(index) + " out of range for " + what +
                                                " of size " + std::to_string(size));
}

static std::string renderAzureError(const std::string& code, const std::string& message) {
  return "(" + code + ") " + message;
}

// A server's error text may quote what the request carried (its Authorization header, say): it is
// cleaned here, before it can reach a log, a console line or a stored state.
AzureError::AzureError(int status, std::string code, std::string message, std::string requestId)
    : std::runtime_error(renderAzureError(redact(code), redact(message))),
      status_(status),
      code_(redact(code)),
      message_(redact(message)),
      requestId_(std::move(requestId)) {}

}  // namespace dm
