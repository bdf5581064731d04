#include "dm/azure/http.hpp"

#include <cctype>
#include <cstdio>

#include "dm/core/document.hpp"

namespace dm::azure {
namespace {

std::optional<std::string> findHeader(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = toLower(name);
  for (const auto& [key, value] : headers) {
    if (toLower(key) == wanted) return value;
  }
  return std::nullopt;
}

void putHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  const std::string wanted = toLower(name);
  for (auto& [key, existing] : headers) {
    if (toLower(key) == wanted) {
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const { return findHeader(headers, name); }
void HttpRequest::setHeader(const std::string& name, const std::string& value) { putHeader(headers, name, value); }
std::optional<std::string> HttpResponse::header(const std::string& name) const { return findHeader(headers, name); }
void HttpResponse::setHeader(const std::string& name, const std::string& value) { putHeader(headers, name, value); }

UrlParts UrlParts::parse(const std::string& url) {
  UrlParts parts;
  std::size_t rest = 0;
  const auto schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    parts.scheme = url.substr(0, schemeEnd);
    rest = schemeEnd + 3;
    const auto pathStart = url.find_first_of("/?", rest);
    parts.host = url.substr(rest, pathStart == std::string::npos ? std::string::npos : pathStart - rest);
    rest = pathStart == std::string::npos ? url.size() : pathStart;
  }
  const auto queryStart = url.find('?', rest);
  parts.path = url.substr(rest, queryStart == std::string::npos ? std::string::npos : queryStart - rest);
  // push_back, not = "/": GCC 12 warns falsely (-Wrestrict) on assigning a one-letter literal here.
  if (parts.path.empty()) parts.path.push_back('/');
  if (queryStart != std::string::npos) parts.query = url.substr(queryStart + 1);
  return parts;
}

std::string urlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::string urlDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace dm::azure
