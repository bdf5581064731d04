#pragma once
// The HTTP door of the simulated controller: POSTs with form bodies (action, CID, arguments), JSON replies
// {"return": true, "results": ...} or {"return": false, "reason": "..."}. The path is not looked at, so the
// handler can be mounted under any prefix (dm-armsim serves it at /v2/api).
//
// Actions: list_gateway_info (vpc_access_account_name), list_accounts (iam_based), enable_snat (gw_name),
// disable_snat (gw_name), associate_attachment_to_multi_cloud_security_domain and
// disassociate_attachment_from_multi_cloud_security_domain (domain_name, attachment_name).
#include <memory>
#include <mutex>
#include <vector>

#include "dm/arm/zentrova.hpp"
#include "sim/controller.hpp"
#include "sim/handler.hpp"

namespace dm::sim {

class ControllerHandler : public Handler {
 public:
  explicit ControllerHandler(std::shared_ptr<SimController> controller);

  /// 405 for a method other than POST, 415 for a body that is not a form; otherwise 200 with the reply
  /// (a refused action, a wrong CID included, is "return": false with a reason).
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

  /// The fields of every form received so far, in their order, with the CID's value masked.
  std::vector<arm::zentrova::FormFields> received() const;

  SimController& controller() { return *controller_; }

 private:
  Document answer(const arm::zentrova::FormFields& fields);

  std::shared_ptr<SimController> controller_;
  mutable std::mutex mutex_;
  std::vector<arm::zentrova::FormFields> received_;
};

}  // namespace dm::sim
