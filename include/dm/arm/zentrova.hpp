#pragma once
// The controller API client: form POSTs to the controller's API endpoint URL, JSON replies.
//
// Every request carries the fields `action` and `CID` first, then the call's arguments, as an
// application/x-www-form-urlencoded body. The controller answers {"return": true, "results": ...} or
// {"return": false, "reason": "..."}.
//
// CID is a secret: no error text of this client contains it (it is masked even when the controller echoes
// it back), and the client logs nothing.
//
// Time-outs: a client built from ZentrovaOptions gets its own transport, which applies the connect and total
// time-outs of the options to every request (they are never infinite). A client built over a given transport
// relies on that transport's time-outs; a transport that gives up throws azure::TransportError, which the
// client turns into a ControllerError.
//
// Process-wide: the current client (current(), setCurrent(), configure()). Those three and the calls of
// a client are safe from several threads; a reference from current() stays valid until the next
// setCurrent() or configure(), so replace the client only while no call is in flight.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::zentrova {

/// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct DM_API ZentrovaOptions {
  /// Longest wait for the TCP and TLS connection.
  std::chrono::milliseconds connectTimeout{10'000};
  /// Longest wait for a whole request, reply included (SNAT changes can take the controller a while).
  std::chrono::milliseconds totalTimeout{120'000};
  /// CA bundle used to verify the controller's certificate (empty: the system store). Verification is never
  /// turned off.
  std::string caFile;
};

/// A controller reply as it came: HTTP status and body.
struct DM_API ZentrovaResponse {
  int status_code = 0;
  std::string text;
  /// The body parsed as JSON. Throws ControllerError when it is not JSON.
  Document json() const;
};

class DM_API Zentrova {
 public:
  /// A client over `transport` (tests: an in-process transport; the transport owns the time-outs).
  explicit Zentrova(std::shared_ptr<azure::HttpTransport> transport);
  /// A client over its own HTTPS transport with these time-outs and CA file.
  explicit Zentrova(const ZentrovaOptions& options);
  virtual ~Zentrova() = default;

  /// The process-wide client; created on first use from the options last given to configure().
  static Zentrova& current();
  /// Replaces the process-wide client (tests install one over the simulated controller, or a fake).
  /// nullptr restores the default, which is built again on next use.
  static void setCurrent(std::shared_ptr<Zentrova> client);
  /// Options of the default client; drops an existing default client so the next use builds a new one.
  static void configure(const ZentrovaOptions& options);

  /// Turns SNAT off on `gw_name`. Returns the reply body.
  /// Throws ControllerError on "return" false (with the controller's reason), an HTTP error status, a body
  /// that is not JSON or has no "return", or no reply at all (time-out, refused connection, TLS failure).
  virtual Document disable_snat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name);
  /// Turns single-IP SNAT on on `gw_name`. Returns the reply body; throws as disable_snat.
  virtual Document enable_snat(const std::string& api_endpoint_url, const std::string& CID,
                               const std::string& gw_name);
  /// The controller's gateways; "return" is left for the caller to judge.
  /// Throws ControllerError on an HTTP error status or when no reply came.
  virtual ZentrovaResponse list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                             const std::string& vpc_access_account_name = "");
  /// The controller's accounts ("results"."account_list"); throws as list_gateway_info.
  virtual ZentrovaResponse list_accounts(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::string& iam_based = "false");
  /// Sends `payload` (a map of texts, sent in its key order; it carries "action" and "CID" itself).
  /// Returns the reply body; throws as disable_snat.
  virtual Document zentrova_post(const std::string& api_endpoint_url, const Document& payload);

 protected:
  /// Posts the fields; returns a reply of a 2xx status. Throws ControllerError otherwise.
  ZentrovaResponse post(const std::string& api_endpoint_url, const FormFields& fields);
  /// post() then the checks of a call that must succeed: JSON body with "return" true.
  Document postChecked(const std::string& api_endpoint_url, const FormFields& fields);

 private:
  std::shared_ptr<azure::HttpTransport> transport_;
};

/// `fields` as an application/x-www-form-urlencoded body, in their order.
DM_API std::string encodeForm(const FormFields& fields);
/// An application/x-www-form-urlencoded body as fields, in their order ('+' is a blank).
DM_API FormFields decodeForm(const std::string& body);

}  // namespace dm::arm::zentrova
