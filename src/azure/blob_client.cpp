// Blob Storage REST: Get/Put/Delete Blob, List Blobs, Lease Blob and Set Blob Metadata on one container,
// authorized by a bearer token or Shared Key.
#include "dm/azure/blob_client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "azure/rest/request_id_transport.hpp"
#include "dm/core/document.hpp"
#include "dm/core/errors.hpp"

namespace dm::azure {
namespace {

bool isSuccess(int status) { return status >= 200 && status < 300; }

// Only spaces and tabs are stripped, from both ends; text made only of them, or empty text, yields
// "".
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Blob names here are made of safe characters; anything else in a path segment is percent-encoded.
// '/' separates the virtual folders of a prefix and '@' is a legal path character: both stay.
std::string encodePath(const std::string& path) {
  // Each character goes through urlEncode on its own, except '/' and '@', which are kept.
  std::string out;
  for (char c : path) {
    if (c == '/' || c == '@') {
      out += c;
    } else {
      out += urlEncode(std::string(1, c));
    }
  }
  return out;
}

// Emulators serve accounts on an address, the account being the first path segment.
bool isPathStyleHost(const std::string& host) {
  // A bracketed host is an IPv6 literal, served path-style.
  if (host.front() == '[') return true;
  const std::string name = toLower(host.substr(0, host.find(':')));
  if (name == "localhost") return true;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

// Builds the date with fixed English day and month names rather than locale formatting, as the
// x-ms-date header of Shared Key needs; gmtime_r gives UTC.
std::string httpDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string base64Encode(const unsigned char* data, std::size_t size) {
  // Sized for 4 characters per 3-byte group, so a 32-byte HMAC digest gives 44 characters; the
  // string is then cut to the length EVP_EncodeBlock reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
  // Only a non-empty length that is a multiple of 4 is accepted. EVP_DecodeBlock counts padding as
  // zero bytes, so the trailing '=' characters are subtracted. For example, "QQ==" returns 3,
  // minus 2, which leaves 1 byte.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The text between <tag> and </tag> from `from` on; npos when there is none.
std::string elementText(const std::string& xml, const std::string& tag, std::size_t& from) {
  // On a match, `from` moves past the closing tag, so repeated calls walk successive elements. On
  // a miss, `from` becomes npos and "" is returned, which callers use to stop. Only bare tags
  // without attributes match.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const auto start = xml.find(open, from);
  if (start == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  const auto end = xml.find(close, start);
  if (end == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  from = end + close.size();
  return xml.substr(start + open.size(), end - start - open.size());
}

std::string xmlUnescape(std::string text) {
  // "&amp;" is replaced last, so "&amp;lt;" ends as "&lt;" and is not unescaped twice into "<".
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), plain);
  }
  return text;
}

AzureError storageError(const HttpResponse& response, const std::string& what) {
  std::size_t from = 0;
  // The x-ms-error-code header is preferred because a HEAD reply has no XML body. The body's
  // <Code> is the fallback, and `from` is reset because elementText moved it.
  std::string code = response.header("x-ms-error-code").value_or("");
  if (code.empty()) code = elementText(response.body, "Code", from);
  from = 0;
  std::string message = xmlUnescape(elementText(response.body, "Message", from));
  // The service's message ends with its request id and time on further lines; one line is enough.
  message = message.substr(0, message.find('\n'));
  // With neither source, a 412 reply reads as code "HttpStatus412" with message "HTTP status 412".
  if (message.empty()) message = "HTTP status " + std::to_string(response.status);
  if (code.empty()) code = "HttpStatus" + std::to_string(response.status);
  return AzureError(response.status, code, what + ": " + trim(message),
                    response.header("x-ms-request-id").value_or(""));
}

BlobItem itemOf(const HttpResponse& response) {
  BlobItem item;
  item.body = response.body;
  item.etag = response.header("ETag").value_or("");
  item.leaseState = response.header("x-ms-lease-state").value_or("");
  item.leaseDuration = response.header("x-ms-lease-duration").value_or("");
  // Header names are lower-cased and the 10-character "x-ms-meta-" prefix removed, so
  // "x-ms-meta-Owner" becomes the key "owner".
  for (const auto& [name, value] : response.headers) {
    const std::string lower = toLower(name);
    if (lower.rfind("x-ms-meta-", 0) == 0) item.metadata[lower.substr(10)] = value;
  }
  return item;
}

void setMetadataHeaders(HttpRequest& request, const std::map<std::string, std::string>& metadata) {
  for (const auto& [name, value] : metadata) request.setHeader("x-ms-meta-" + name, value);
}

class BearerAuthorizer : public BlobAuthorizer {
 public:
  explicit BearerAuthorizer(std::shared_ptr<TokenCredential> credential)
      : credential_(std::move(credential)) {}
  void authorize(HttpRequest& request) override {
    // The check runs before a token is fetched. The error text stops at '?', so a query string is
    // not echoed.
    if (toLower(UrlParts::parse(request.url).scheme) != "https")
      throw ConfigError("a bearer token is never sent in clear text: " +
                        request.url.substr(0, request.url.find('?')));
    request.setHeader("Authorization", "Bearer " + credential_->getToken(STORAGE_SCOPE).token);
  }

 private:
  std::shared_ptr<TokenCredential> credential_;
};

class SharedKeyAuthorizer : public BlobAuthorizer {
 public:
  SharedKeyAuthorizer(std::string account, std::string key)
      : account_(std::move(account)), key_(std::move(key)) {}
  void authorize(HttpRequest& request) override {
    // x-ms-date must be set before signing, since the string to sign includes every x-ms- header.
    request.setHeader("x-ms-date", httpDate());
    request.setHeader(
        "Authorization",
        "SharedKey " + account_ + ":" + sharedKeySignature(key_, sharedKeyStringToSign(request, account_)));
  }

 private:
  std::string account_;
  std::string key_;
};

}  // namespace

BlobLocation BlobLocation::parse(const std::string& url) {
  const UrlParts parts = UrlParts::parse(url);
  // A query is refused outright rather than stripped.
  if (toLower(parts.scheme) != "https" || parts.host.empty())
    throw ConfigError("state URL '" + url + "' is not an https URL of a blob container");
  if (!parts.query.empty())
    throw ConfigError("state URL '" + UrlParts::parse(url).path +
                      "' must not carry a query (a SAS token would end up in logs): give the container URL");
  // Only non-empty segments are kept, so "/acct//c/" gives "acct" and "c".
  std::vector<std::string> segments;
  std::size_t at = 1;
  while (at <= parts.path.size()) {
    const auto next = parts.path.find('/', at);
    const std::string segment =
        parts.path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!segment.empty()) segments.push_back(segment);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  BlobLocation location;
  std::size_t first = 0;
  location.serviceUrl = toLower(parts.scheme) + "://" + parts.host;
  // For an emulator the first segment is the account and joins the service URL. Otherwise the
  // account is the host's first label, so "myacct.blob.core.windows.net" gives "myacct".
  if (isPathStyleHost(parts.host)) {
    if (segments.empty())
      throw ConfigError("state URL '" + url + "' names no account: https://host:port/<account>/<container>");
    location.account = segments[0];
    location.serviceUrl += "/" + segments[0];
    first = 1;
  } else {
    location.account = parts.host.substr(0, parts.host.find('.'));
  }
  // Every segment after the container joins the prefix, each with a trailing '/': ".../c/x/y"
  // gives container "c" and prefix "x/y/".
  if (segments.size() <= first) throw ConfigError("state URL '" + url + "' names no container");
  location.container = segments[first];
  for (std::size_t i = first + 1; i < segments.size(); ++i) location.prefix += segments[i] + "/";
  return location;
}

std::string BlobLocation::containerUrl() const { return serviceUrl + "/" + encodePath(container); }

std::string BlobLocation::blobUrl(const std::string& name) const {
  return containerUrl() + "/" + encodePath(name);
}

std::string BlobLocation::text() const {
  std::string out = containerUrl();
  // The prefix's trailing '/' is dropped, so the text reads ".../c/x/y".
  if (!prefix.empty()) out += "/" + prefix.substr(0, prefix.size() - 1);
  return out;
}

std::string sharedKeyStringToSign(const HttpRequest& request, const std::string& account) {
  auto header = [&request](const char* name) { return request.header(name).value_or(""); };
  // An empty body signs an empty length line rather than "0".
  std::string length = request.body.empty() ? "" : std::to_string(request.body.size());
  // The standard headers appear in a fixed order, each blank when absent; Date is usually blank,
  // since x-ms-date carries the time.
  std::string text = request.method + "\n" + header("Content-Encoding") + "\n" + header("Content-Language") +
                     "\n" + length + "\n" + header("Content-MD5") + "\n" + header("Content-Type") + "\n" +
                     header("Date") + "\n" + header("If-Modified-Since") + "\n" + header("If-Match") + "\n" +
                     header("If-None-Match") + "\n" + header("If-Unmodified-Since") + "\n" + header("Range") +
                     "\n";
  // x-ms- names are lower-cased and their values trimmed; std::map orders them by name, as the
  // signature expects.
  std::map<std::string, std::string> msHeaders;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = toLower(name);
    if (lower.rfind("x-ms-", 0) == 0) msHeaders[lower] = trim(value);
  }
  for (const auto& [name, value] : msHeaders) text += name + ":" + value + "\n";

  const UrlParts parts = UrlParts::parse(request.url);
  // For a path-style host the path already starts with the account, so the resource reads
  // "/devacct/devacct/c/b".
  text += "/" + account + parts.path;
  std::map<std::string, std::vector<std::string>> query;
  std::size_t at = 0;
  // Query names are decoded and lower-cased, and values decoded and grouped under their name.
  // "?restype=container&comp=list" signs as "\ncomp:list\nrestype:container", and repeated names
  // join their sorted values with commas.
  while (!parts.query.empty() && at <= parts.query.size()) {
    const auto next = parts.query.find('&', at);
    const std::string pair =
        parts.query.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const auto equals = pair.find('=');
    if (!pair.empty())
      query[toLower(urlDecode(pair.substr(0, equals)))].push_back(
          equals == std::string::npos ? "" : urlDecode(pair.substr(equals + 1)));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    text += "\n" + name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
  }
  return text;
}

std::string sharedKeySignature(const std::string& base64Key, const std::string& text) {
  // The key is decoded to raw bytes and used as the HMAC-SHA256 key; the digest is returned
  // base64-encoded.
  const std::optional<std::string> key = base64Decode(base64Key);
  if (!key) throw ConfigError("the storage account key is not base64");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size))
    throw ConfigError("cannot sign a storage request (HMAC-SHA256 failed)");
  return base64Encode(digest, size);
}

std::shared_ptr<BlobAuthorizer> makeBearerAuthorizer(std::shared_ptr<TokenCredential> credential) {
  return std::make_shared<BearerAuthorizer>(std::move(credential));
}

std::shared_ptr<BlobAuthorizer> makeSharedKeyAuthorizer(std::string account, const std::string& base64Key) {
  // Decoding here makes a malformed key fail when the authorizer is made, not on the first
  // request.
  if (!base64Decode(base64Key)) throw ConfigError("the storage account key is not base64");
  return std::make_shared<SharedKeyAuthorizer>(std::move(account), base64Key);
}

std::string newLeaseId() { return rest::newRequestId(); }

BlobClient::BlobClient(BlobLocation location, std::shared_ptr<BlobAuthorizer> authorizer,
                       std::shared_ptr<HttpTransport> transport)
    : location_(std::move(location)), authorizer_(std::move(authorizer)), transport_(std::move(transport)) {}

HttpRequest BlobClient::request(const std::string& method, const std::string& url) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.setHeader("x-ms-version", BLOB_API_VERSION);
  // Set here rather than by the transport below, since Shared Key signs every x-ms- header.
  request.setHeader("x-ms-client-request-id", rest::newRequestId());
  return request;
}

HttpResponse BlobClient::send(HttpRequest request, const std::string& what) {
  // libcurl labels a bodiless PUT as a form post unless told otherwise, and Shared Key signs the type.
  if (request.method == "PUT" && !request.header("Content-Type"))
    request.setHeader("Content-Type", "application/octet-stream");
  // Authorization comes after every header is set, since Shared Key signs them; a header added
  // later would invalidate the signature.
  authorizer_->authorize(request);
  try {
    return transport_->send(request);
  } catch (const TransportError& e) {
    // Transport failures become AzureError with status 0 and code "ServiceUnreachable", prefixed
    // by what was attempted.
    throw AzureError(0, "ServiceUnreachable", what + ": " + e.what());
  }
}

std::optional<BlobItem> BlobClient::get(const std::string& name) {
  return read("GET", name, "read " + location_.blobUrl(name));
}

std::optional<BlobItem> BlobClient::properties(const std::string& name) {
  std::optional<BlobItem> item = read("HEAD", name, "read the properties of " + location_.blobUrl(name));
  // HEAD shares read(); the body is cleared so properties carry only headers and metadata.
  if (item) item->body.clear();
  return item;
}

std::optional<BlobItem> BlobClient::read(const char* method, const std::string& name,
                                         const std::string& what) {
  const HttpResponse response = send(request(method, location_.blobUrl(name)), what);
  // A 404 means "absent" only when its code is BlobNotFound or missing, as on a HEAD reply. A 404
  // with ContainerNotFound, for example, throws.
  if (response.status == 404 && response.header("x-ms-error-code").value_or("BlobNotFound") == "BlobNotFound")
    return std::nullopt;
  if (!isSuccess(response.status)) throw storageError(response, what);
  return itemOf(response);
}

std::string BlobClient::put(const std::string& name, const std::string& body, const BlobCondition& condition,
                            const std::map<std::string, std::string>& metadata, const std::string& leaseId) {
  HttpRequest put = request("PUT", location_.blobUrl(name));
  put.setHeader("x-ms-blob-type", "BlockBlob");
  put.setHeader("Content-Type", "application/json");
  // A non-empty ifMatch makes the write conditional on the stored ETag, and ifNoneExists makes it
  // create-only; both can be sent together.
  if (!condition.ifMatch.empty()) put.setHeader("If-Match", condition.ifMatch);
  if (condition.ifNoneExists) put.setHeader("If-None-Match", "*");
  if (!leaseId.empty()) put.setHeader("x-ms-lease-id", leaseId);
  setMetadataHeaders(put, metadata);
  put.body = body;
  const std::string what = "write " + location_.blobUrl(name);
  const HttpResponse response = send(std::move(put), what);
  if (!isSuccess(response.status)) throw storageError(response, what);
  // Returns the new ETag, or "" when the reply has none.
  return response.header("ETag").value_or("");
}

void BlobClient::remove(const std::string& name, const BlobCondition& condition) {
  HttpRequest del = request("DELETE", location_.blobUrl(name));
  if (!condition.ifMatch.empty()) del.setHeader("If-Match", condition.ifMatch);
  const std::string what = "delete " + location_.blobUrl(name);
  const HttpResponse response = send(std::move(del), what);
  if (!isSuccess(response.status)) throw storageError(response, what);
}

std::vector<std::string> BlobClient::list(const std::string& prefix) {
  std::vector<std::string> names;
  std::string marker;
  const std::string what = "list " + location_.containerUrl();
  // Pages follow NextMarker for at most 10000 requests; a listing still going after that throws.
  for (int page = 0; page < 10000; ++page) {
    std::string url = location_.containerUrl() + "?restype=container&comp=list&prefix=" + urlEncode(prefix);
    if (!marker.empty()) url += "&marker=" + urlEncode(marker);
    const HttpResponse response = send(request("GET", url), what);
    if (!isSuccess(response.status)) throw storageError(response, what);
    // Each <Blob> element yields its <Name>, unescaped; a Blob element without a Name is skipped.
    for (std::size_t from = 0; from != std::string::npos;) {
      std::string blob = elementText(response.body, "Blob", from);
      if (from == std::string::npos) break;
      std::size_t inner = 0;
      const std::string name = elementText(blob, "Name", inner);
      if (inner != std::string::npos) names.push_back(xmlUnescape(name));
    }
    std::size_t from = 0;
    // An empty or missing NextMarker ends the listing, and every name gathered is returned.
    marker = xmlUnescape(elementText(response.body, "NextMarker", from));
    if (marker.empty()) return names;
  }
  throw AzureError(0, "InvalidResponse", what + ": the listing does not end");
}

void BlobClient::setMetadata(const std::string& name, const std::map<std::string, std::string>& metadata,
                             const std::string& leaseId) {
  // The lease id is needed only when the blob is leased; every x-ms-meta- header sent forms the
  // blob's metadata.
  HttpRequest put = request("PUT", location_.blobUrl(name) + "?comp=metadata");
  if (!leaseId.empty()) put.setHeader("x-ms-lease-id", leaseId);
  setMetadataHeaders(put, metadata);
  const std::string what = "write the metadata of " + location_.blobUrl(name);
  const HttpResponse response = send(std::move(put), what);
  if (!isSuccess(response.status)) throw storageError(response, what);
}

HttpResponse BlobClient::lease(const std::string& name, const std::string& action,
                               const HttpHeaders& headers) {
  HttpRequest put = request("PUT", location_.blobUrl(name) + "?comp=lease");
  put.setHeader("x-ms-lease-action", action);
  for (const auto& [header, value] : headers) put.setHeader(header, value);
  const std::string what = action + " the lease of " + location_.blobUrl(name);
  HttpResponse response = send(std::move(put), what);
  if (!isSuccess(response.status)) throw storageError(response, what);
  return response;
}

std::string BlobClient::acquireLease(const std::string& name, int seconds, const std::string& proposedId) {
  // A retried acquire with the same proposed id succeeds on the lease the first attempt took.
  const HttpResponse response =
      lease(name, "acquire",
            {{"x-ms-lease-duration", std::to_string(seconds)}, {"x-ms-proposed-lease-id", proposedId}});
  // The lease id the service returns wins; the proposed id is used only if the reply lacks the
  // header.
  return response.header("x-ms-lease-id").value_or(proposedId);
}

void BlobClient::renewLease(const std::string& name, const std::string& leaseId) {
  lease(name, "renew", {{"x-ms-lease-id", leaseId}});
}

void BlobClient::releaseLease(const std::string& name, const std::string& leaseId) {
  lease(name, "release", {{"x-ms-lease-id", leaseId}});
}

void BlobClient::breakLease(const std::string& name) {
  // A break period of 0 ends any lease at once and needs no lease id.
  lease(name, "break", {{"x-ms-lease-break-period", "0"}});
}

}  // namespace dm::azure
