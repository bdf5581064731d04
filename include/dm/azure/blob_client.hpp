#pragma once
// The few Blob Storage REST operations the undo state needs (block blobs in one container): read, write
// with conditions, delete, list, leases and metadata. Requests go through the project's transport chain
// (retries, request ids, logging without headers); each is authorized by a BlobAuthorizer: Azure AD
// bearer tokens or Shared Key.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/credential.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

/// The service version sent with every request.
inline constexpr const char* BLOB_API_VERSION = "2021-12-02";
/// The Azure AD scope of Blob Storage.
inline constexpr const char* STORAGE_SCOPE = "https://storage.azure.com/.default";

/// A container and a name prefix within it, from a URL:
///   https://<account>.blob.core.windows.net/<container>[/<prefix>]   (any host whose first label is the
///   account) https://127.0.0.1:<port>/<account>/<container>[/<prefix>]        (path style: an IP address or
///   localhost,
///                                                                      as emulators serve it)
struct DM_API BlobLocation {
  std::string serviceUrl;  // "https://host[:port]", with "/<account>" for path style
  std::string account;
  std::string container;
  std::string prefix;  // "" or ending in "/"

  /// Throws ConfigError for a URL that is not https or names no container.
  static BlobLocation parse(const std::string& url);
  /// The URL of a blob of the container (the prefix is not added: `name` is the full blob name).
  std::string blobUrl(const std::string& name) const;
  std::string containerUrl() const;
  /// serviceUrl/container[/prefix], as given.
  std::string text() const;
};

/// Signs or otherwise authorizes one request; called once per request, before the transport's retries.
class DM_API BlobAuthorizer {
 public:
  virtual ~BlobAuthorizer() = default;
  virtual void authorize(HttpRequest& request) = 0;
};

/// "Authorization: Bearer" with a token for STORAGE_SCOPE.
DM_API std::shared_ptr<BlobAuthorizer> makeBearerAuthorizer(std::shared_ptr<TokenCredential> credential);
/// Shared Key with the account's base64 key. Throws ConfigError when the key is not base64 (the key is
/// never part of the message).
DM_API std::shared_ptr<BlobAuthorizer> makeSharedKeyAuthorizer(std::string account,
                                                               const std::string& base64Key);

/// The Shared Key string-to-sign of a request (version 2015-02-21 and later: an empty Content-Length for
/// an empty body), the x-ms-date header already set.
DM_API std::string sharedKeyStringToSign(const HttpRequest& request, const std::string& account);
/// Base64 of HMAC-SHA256 of `text` under the decoded key.
DM_API std::string sharedKeySignature(const std::string& base64Key, const std::string& text);

/// A fresh lease id to propose (a random UUID).
DM_API std::string newLeaseId();

/// A blob as read: its body, etag, metadata (names without "x-ms-meta-", in lower case) and lease state.
struct DM_API BlobItem {
  std::string body;
  std::string etag;
  std::map<std::string, std::string> metadata;
  std::string leaseState;     // "available", "leased", "expired", "breaking", "broken"
  std::string leaseDuration;  // "infinite", "fixed" or ""
};

/// The condition of a write: none, the blob must not exist, or it must still have this etag.
struct DM_API BlobCondition {
  std::string ifMatch;
  bool ifNoneExists = false;
  static BlobCondition none() { return {}; }
  static BlobCondition absent() { return {"", true}; }
  static BlobCondition etag(std::string etag) { return {std::move(etag), false}; }
};

/// Errors are AzureError: HTTP status, the storage error code (x-ms-error-code or the XML body), the
/// message and the request id. 412 and 409 are what a failed condition or a held lease answer.
class DM_API BlobClient {
 public:
  BlobClient(BlobLocation location, std::shared_ptr<BlobAuthorizer> authorizer,
             std::shared_ptr<HttpTransport> transport);

  const BlobLocation& location() const { return location_; }

  /// The blob, or nullopt when there is none.
  std::optional<BlobItem> get(const std::string& name);
  /// Properties and metadata without the body, or nullopt when there is none.
  std::optional<BlobItem> properties(const std::string& name);
  /// Put Blob (a block blob of JSON); returns the new etag. `leaseId` is required on a leased blob.
  std::string put(const std::string& name, const std::string& body, const BlobCondition& condition,
                  const std::map<std::string, std::string>& metadata = {}, const std::string& leaseId = {});
  void remove(const std::string& name, const BlobCondition& condition);
  /// Names of the blobs under `prefix`, every page.
  std::vector<std::string> list(const std::string& prefix);
  void setMetadata(const std::string& name, const std::map<std::string, std::string>& metadata,
                   const std::string& leaseId);

  /// Lease Blob. acquire returns the lease id (the proposed one); 409 when another holds it.
  std::string acquireLease(const std::string& name, int seconds, const std::string& proposedId);
  void renewLease(const std::string& name, const std::string& leaseId);
  void releaseLease(const std::string& name, const std::string& leaseId);
  /// Breaks any lease at once (break period 0).
  void breakLease(const std::string& name);

 private:
  HttpResponse send(HttpRequest request, const std::string& what);
  /// A GET or HEAD of a blob; none when the blob does not exist.
  std::optional<BlobItem> read(const char* method, const std::string& name, const std::string& what);
  HttpRequest request(const std::string& method, const std::string& url);
  HttpResponse lease(const std::string& name, const std::string& action, const HttpHeaders& headers);

  BlobLocation location_;
  std::shared_ptr<BlobAuthorizer> authorizer_;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace dm::azure
