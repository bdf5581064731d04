#include "sim/controller_handler.hpp"
#include "sim/handler.hpp"

namespace dm::sim {
namespace {

using arm::zentrova::FormFields;

const char* const ATTACH_ACTION = "associate_attachment_to_multi_cloud_security_domain";
const char* const DETACH_ACTION = "disassociate_attachment_from_multi_cloud_security_domain";

/// The value of field `name`; nullopt when the form lacks it.
std::optional<std::string> field(const FormFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

/// The value of a field the action cannot do without.
std::string required(const FormFields& fields, const std::string& name) {
  auto value = field(fields, name);
  if (!value || value->empty()) throw ControllerRefusal("Missing required parameter: " + name + ".");
  return *value;
}

Document refused(const std::string& reason) { return {{"return", false}, {"reason", reason}}; }

}  // namespace

ControllerHandler::ControllerHandler(std::shared_ptr<SimController> controller)
    : controller_(std::move(controller)) {}

azure::HttpResponse ControllerHandler::handle(const azure::HttpRequest& request) {
  if (request.method != "POST") return jsonResponse(405, refused("Only POST is accepted."));
  const auto contentType = request.header("Content-Type");
  if (contentType && toLower(*contentType).rfind("application/x-www-form-urlencoded", 0) != 0) {
    return jsonResponse(415, refused("The body must be application/x-www-form-urlencoded."));
  }
  const FormFields fields = arm::zentrova::decodeForm(request.body);
  {
    FormFields logged = fields;
    for (auto& [key, value] : logged) {
      if (key == "CID") value = "***";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(logged));
  }
  return jsonResponse(200, answer(fields));
}

std::vector<FormFields> ControllerHandler::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

Document ControllerHandler::answer(const FormFields& fields) {
  const auto cid = field(fields, "CID");
  if (!cid || !controller_->acceptsCid(*cid)) return refused("CID is invalid or expired.");
  const std::string action = field(fields, "action").value_or("");
  try {
    if (action == "list_gateway_info") {
      return {{"return", true},
              {"results", controller_->listGateways(field(fields, "vpc_access_account_name").value_or(""))}};
    }
    if (action == "list_accounts") {
      return {{"return", true}, {"results", {{"account_list", controller_->listAccounts()}}}};
    }
    if (action == "enable_snat" || action == "disable_snat") {
      const std::string gwName = required(fields, "gw_name");
      const bool enable = action == "enable_snat";
      controller_->setSnatMode(gwName, enable ? SNAT_SINGLE_IP : SNAT_DISABLED);
      return {{"return", true},
              {"results", std::string(enable ? "Single IP SNAT enabled on " : "SNAT disabled on ") + gwName}};
    }
    if (action == ATTACH_ACTION || action == DETACH_ACTION) {
      const std::string domain = required(fields, "domain_name");
      const std::string attachment = required(fields, "attachment_name");
      if (action == ATTACH_ACTION) {
        controller_->attach(domain, attachment);
        return {{"return", true}, {"results", attachment + " attached to security domain " + domain}};
      }
      controller_->detach(domain, attachment);
      return {{"return", true}, {"results", attachment + " detached from security domain " + domain}};
    }
  } catch (const ControllerRefusal& refusal) {
    return refused(refusal.what());
  }
  return refused(action.empty() ? "Missing action." : "Unknown action: " + action + ".");
}

}  // namespace dm::sim
