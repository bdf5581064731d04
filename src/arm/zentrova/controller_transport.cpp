#include "arm/zentrova/controller_transport.hpp"

#include "azure/rest/curl_transport.hpp"

namespace dm::arm::zentrova {

std::shared_ptr<azure::HttpTransport> makeControllerTransport(const ZentrovaOptions& options) {
  azure::rest::CurlOptions curl;
  curl.caFile = options.caFile;
  curl.connectTimeout = options.connectTimeout;
  curl.totalTimeout = options.totalTimeout;
  curl.userAgent = azure::rest::userAgent();
  return std::make_shared<azure::rest::CurlTransport>(std::move(curl));
}

}  // namespace dm::arm::zentrova
