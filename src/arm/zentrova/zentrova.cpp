#include "dm/arm/zentrova.hpp"

#include <mutex>

#include "arm/zentrova/controller_transport.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"

namespace dm::arm::zentrova {
namespace {

std::string fieldValue(const FormFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

/// The error that leaves this client: its text never holds the CID, so a reason or transport message that
/// echoes it cannot carry it into a log. `refused`: the request certainly changed nothing (see
/// ControllerError::refused()).
[[noreturn]] void fail(const FormFields& fields, const std::string& text, bool refused = false) {
  registerSecret(fieldValue(fields, "CID"));
  throw ControllerError(redact(text), refused);
}

std::string actionOf(const FormFields& fields) {
  const std::string action = fieldValue(fields, "action");
  return action.empty() ? "(none)" : action;
}

/// A payload value as a form field: texts as they are, other values in their text rendering.
std::string fieldText(const Document& value) {
  return value.is_string() ? value.get<std::string>() : toText(value);
}

/// The controller's "reason" of a refusal, when the body is a JSON map that gives one.
std::string reasonOf(const std::string& body) {
  const Document reply = Document::parse(body, nullptr, false);
  const Document& reason = get(reply, "reason");
  if (reason.is_null()) return {};
  return fieldText(reason);
}

struct DefaultClient {
  std::mutex mutex;
  ZentrovaOptions options;
  std::shared_ptr<Zentrova> client;
};

DefaultClient& defaultClient() {
  static DefaultClient holder;
  return holder;
}

}  // namespace

Document ZentrovaResponse::json() const {
  Document body = Document::parse(text, nullptr, false);
  if (body.is_discarded()) throw ControllerError("controller reply is not JSON");
  return body;
}

Zentrova::Zentrova(std::shared_ptr<azure::HttpTransport> transport) : transport_(std::move(transport)) {}

Zentrova::Zentrova(const ZentrovaOptions& options) : transport_(makeControllerTransport(options)) {}

Zentrova& Zentrova::current() {
  auto& holder = defaultClient();
  std::lock_guard<std::mutex> lock(holder.mutex);
  if (!holder.client) holder.client = std::make_shared<Zentrova>(holder.options);
  return *holder.client;
}

void Zentrova::setCurrent(std::shared_ptr<Zentrova> client) {
  auto& holder = defaultClient();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.client = std::move(client);
}

void Zentrova::configure(const ZentrovaOptions& options) {
  auto& holder = defaultClient();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.options = options;
  holder.client.reset();
}

ZentrovaResponse Zentrova::post(const std::string& api_endpoint_url, const FormFields& fields) {
  const std::string action = actionOf(fields);
  // The CID travels in the body; over plain HTTP anyone on the path could read it.
  if (azure::UrlParts::parse(api_endpoint_url).scheme != "https") {
    fail(fields, "controller endpoint URL must start with https:// (action " + action + ")", true);
  }
  azure::HttpRequest request;
  request.method = "POST";
  request.url = api_endpoint_url;
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("Accept", "application/json");
  request.body = encodeForm(fields);

  azure::HttpResponse response;
  try {
    response = transport_->send(request);
  } catch (const azure::TransportError& error) {
    fail(fields, "controller request " + action + " got no reply: " + error.what());
  }
  if (response.status < 200 || response.status >= 300) {
    std::string text = "controller answered HTTP " + std::to_string(response.status) + " to " + action;
    const std::string reason = reasonOf(response.body);
    if (!reason.empty()) text += ": " + reason;
    // A 4xx status is the controller turning the request down; a 5xx one may come after it acted.
    fail(fields, text, response.status >= 400 && response.status < 500);
  }
  return ZentrovaResponse{response.status, std::move(response.body)};
}

Document Zentrova::postChecked(const std::string& api_endpoint_url, const FormFields& fields) {
  const ZentrovaResponse response = post(api_endpoint_url, fields);
  const std::string action = actionOf(fields);
  Document reply = Document::parse(response.text, nullptr, false);
  if (reply.is_discarded()) fail(fields, "controller reply to " + action + " is not JSON");
  const Document& flag = get(reply, "return");
  if (!flag.is_boolean()) fail(fields, "controller reply to " + action + " has no \"return\" flag");
  if (!flag.get<bool>()) {
    const std::string reason = reasonOf(response.text);
    fail(fields, reason.empty() ? "controller refused " + action + " without a reason" : reason, true);
  }
  return reply;
}

Document Zentrova::disable_snat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name) {
  return postChecked(api_endpoint_url, {{"action", "disable_snat"}, {"CID", CID}, {"gw_name", gw_name}});
}

Document Zentrova::enable_snat(const std::string& api_endpoint_url, const std::string& CID,
                               const std::string& gw_name) {
  return postChecked(api_endpoint_url, {{"action", "enable_snat"}, {"CID", CID}, {"gw_name", gw_name}});
}

ZentrovaResponse Zentrova::list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                             const std::string& vpc_access_account_name) {
  return post(
      api_endpoint_url,
      {{"action", "list_gateway_info"}, {"CID", CID}, {"vpc_access_account_name", vpc_access_account_name}});
}

ZentrovaResponse Zentrova::list_accounts(const std::string& api_endpoint_url, const std::string& CID,
                                         const std::string& iam_based) {
  return post(api_endpoint_url, {{"action", "list_accounts"}, {"CID", CID}, {"iam_based", iam_based}});
}

Document Zentrova::zentrova_post(const std::string& api_endpoint_url, const Document& payload) {
  if (!payload.is_object()) throw ControllerError("controller payload must be a map of fields", true);
  FormFields fields;
  for (const auto& [key, value] : payload.items()) fields.emplace_back(key, fieldText(value));
  return postChecked(api_endpoint_url, fields);
}

std::string encodeForm(const FormFields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += azure::urlEncode(key) + '=' + azure::urlEncode(value);
  }
  return body;
}

FormFields decodeForm(const std::string& body) {
  FormFields fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      if (equals == std::string::npos) {
        fields.emplace_back(azure::urlDecode(pair), "");
      } else {
        fields.emplace_back(azure::urlDecode(pair.substr(0, equals)),
                            azure::urlDecode(pair.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace dm::arm::zentrova
