#include "dm/core/errors.hpp"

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

AzureError::AzureError(int status, std::string code, std::string message, std::string requestId)
    : std::runtime_error(renderAzureError(code, message)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)) {}

}  // namespace dm
