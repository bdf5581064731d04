#include "azure_backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "blob_state_store.hpp"
#include "dm/arm/mortarkit.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/globals.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/arm/zentrova.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"
#include "dm/logconf.hpp"
#include "fleet.hpp"
#include "interrupt.hpp"
#include "preflight.hpp"
#include "steps.hpp"

namespace dm::driver {
namespace {

using arm::mortarkit::Common;
using arm::pivotlane::SwitchTraffic;

// The VNet entries of an account by name, whether the input lists them or maps them.
Document vnetEntries(const Document& account) {
  const Document vnets = Common::getSubscriptionVnets(account);
  if (vnets.is_object()) return vnets;
  Document byName = Document::object();
  for (const auto& entry : vnets) byName[at(entry, "vnet_name").get<std::string>()] = entry;
  return byName;
}

arm::terraform::AssociationScope associationScope(const azure::VirtualNetwork& vnet,
                                                  const Document& subscriptionInfo,
                                                  const std::filesystem::path& folder) {
  arm::terraform::AssociationScope scope;
  scope.outputFolder = folder;
  scope.vnetId = vnet.id;
  scope.vnetName = vnet.name;
  const Document& alias = get(subscriptionInfo, "alias");
  scope.provider = alias.is_string() ? alias.get<std::string>() : toText(alias);
  for (const auto& subnet : vnet.subnets) scope.subnetNames.push_back(subnet.name);
  return scope;
}

class AzureSession : public VnetSession {
 public:
  explicit AzureSession(std::unique_ptr<VnetWork> work) : work_(std::move(work)), steps_(makeSteps(*work_)) {}
  Document facts() const override {
    return {{"name", work_->vnet.name},
            {"subscription_id", work_->subscriptionId},
            {"resource_group", idPart(work_->vnet.id, Common::RG_I)},
            {"id", work_->vnet.id}};
  }
  std::vector<Step*> steps() override {
    std::vector<Step*> steps;
    for (auto& step : steps_) steps.push_back(step.get());
    return steps;
  }

 private:
  std::unique_ptr<VnetWork> work_;
  std::vector<std::unique_ptr<Step>> steps_;
};

class AzureBackend : public Backend {
 public:
  std::vector<VnetTarget> load(const Options& options) override {
    configureEndpoints(options);
    input_ = options.input;
    document_ = Common::convert_yaml_to_json(options.input);
    // A document meant for another stage is refused before anything else is read from it.
    arm::res::YamlContext::load(document_);
    Common::expectYamlType(arm::res::YamlContext(), ACCOUNTS_LABEL);

    auto& logging = Common::intLogLocationMgmtVnetCidr(document_);
    logFolder_ = toText(at(document_, "log_output")) + "/log";
    if (options.verbose) logging.logging_config["console"]["level"] = "DEBUG";
    // Standard output carries the JSON report alone.
    if (options.output == OutputFormat::Json) logging.logging_config["console"]["stream"] = "stderr";
    if (!options.fleetMember.empty()) {
      // One VNet of a parallel run: its lines go to its own files, never to a console it shares.
      const std::string folder = memberLogFolder(logFolder_, options.fleetMember);
      std::filesystem::create_directories(folder);
      Document& handlers = logging.logging_config["handlers"];
      handlers["logConsoleHandler"]["filename"] = folder + "/dm.log";
      handlers["alertHandler"]["filename"] = folder + "/dm.alert.log";
      logging.logging_config["console"]["level"] = "OFF";
    }
    logging.apply();
    stateDir_ = toText(at(document_, "log_output")) + "/state";

    subscriptionMap_ = Common::getAzureSubscriptionInfo(document_);
    arm::res::YamlContext::load(document_, subscriptionMap_);
    options_ = Document::object();
    Common::readGlobalConfigOption(document_, options_);
    options_["subscriptionMap"] = subscriptionMap_;

    std::vector<VnetTarget> targets;
    std::set<std::string> known;
    for (const auto& account : at(document_, "account_info")) {
      const std::string subscriptionId = at(account, "subscription_id").get<std::string>();
      const Document vnetMap = vnetEntries(account);
      for (const auto& item : vnetMap.items()) {
        const std::string& name = item.key();
        known.insert(name);
        if (!options.vnets.empty() &&
            std::find(options.vnets.begin(), options.vnets.end(), name) == options.vnets.end()) {
          continue;
        }
        // A parallel run's process works on exactly one VNet of one subscription: two subscriptions may
        // hold VNets of the same name.
        const VnetTarget target{subscriptionId, name};
        if (!options.fleetMember.empty() && target.stateKey() != options.fleetMember) continue;
        targets.push_back(target);
      }
    }
    for (const auto& name : options.vnets) {
      if (!known.count(name))
        throw ConfigError(input_ + ": unknown VNet '" + name + "': no account_info entry lists it");
    }
    if (targets.empty() && !options.fleetMember.empty())
      throw ConfigError(input_ + ": no VNet " + options.fleetMember + " in account_info");
    if (targets.empty()) throw ConfigError(input_ + ": no VNet to work on: account_info lists none");
    // Every credential is checked before the first request, so bad input changes nothing.
    const arm::res::YamlContext context;
    for (const auto& target : targets) {
      if (!context.generateAzureCredential(target.subscriptionId)) {
        throw ConfigError(input_ + ": no credential for subscription " + target.subscriptionId + " (VNet " +
                          target.vnetName + ") in azure_cred");
      }
    }
    firstSubscription_ = targets.front().subscriptionId;
    configureController(options);
    if (options.dryRun) {
      SwitchTraffic::setDryRun();
      arm::res::Globals::setDryRun(true);
    }
    return targets;
  }

  std::string defaultStateDir() const override { return stateDir_; }

  std::string logFolder() const override { return logFolder_; }

  // Azure AD for the blob store: the credential of the first selected VNet's subscription (its service
  // principal needs Storage Blob Data Contributor on the container), unless a key is given.
  std::unique_ptr<StateStorage> openStateStore(const Options& options) override {
    const Document& configured = get(document_, STATE_URL_KEY);
    const std::string url = !options.stateUrl.empty()
                                ? options.stateUrl
                                : (configured.is_string() ? configured.get<std::string>() : "");
    std::shared_ptr<azure::TokenCredential> credential;
    if (!url.empty() && !firstSubscription_.empty())
      credential = arm::res::YamlContext().generateAzureCredential(firstSubscription_)->getCSC();
    return openStateStorage(url, options.stateDir.empty() ? stateDir_ : options.stateDir,
                            std::move(credential));
  }

  std::vector<Step*> knownSteps() override {
    if (knownSteps_.empty()) knownSteps_ = makeSteps(blankWork_);
    std::vector<Step*> steps;
    for (auto& step : knownSteps_) steps.push_back(step.get());
    return steps;
  }

  void preflight(const std::vector<VnetPlan>& plans, const Options& options) override {
    const char* cid = std::getenv(CONTROLLER_CID_ENV);
    const preflight::Run run{options, input_, document_, options_, cid ? cid : ""};
    std::vector<preflight::Vnet> vnets;
    std::vector<const Document*> accounts;
    for (const VnetPlan& plan : plans) {
      for (const auto& account : at(document_, "account_info")) {
        if (at(account, "subscription_id") != plan.target.subscriptionId) continue;
        const Document entries = vnetEntries(account);
        vnets.push_back(
            {plan.target, &plan.state, get(entries, plan.target.vnetName), entries, std::nullopt});
        accounts.push_back(&account);
      }
    }
    // Every check that can be made before the first change of the run goes here.
    preflight::checkController(run, vnets);
    preflight::readVnets(run, vnets);
    preflight::checkCredentials(run, vnets);
    if (options.command != Command::Revert) {
      // The Terraform names of every VNet at once: two VNets may meet in one folder.
      std::vector<arm::terraform::AssociationScope> scopes;
      for (std::size_t i = 0; i < vnets.size(); ++i) {
        if (!vnets[i].vnet) continue;
        const Document info =
            Common::getSubscription(subscriptionMap_, vnets[i].target.subscriptionId, *accounts[i]);
        scopes.push_back(associationScope(*vnets[i].vnet, info, Common::getTargetLocation(info, document_)));
      }
      arm::terraform::checkSubnetAssociationNames(scopes);
    }
    preflight::checkGateways(run, vnets);
  }

  std::unique_ptr<VnetSession> open(const VnetTarget& target, const Options& options) override {
    const Document* account = nullptr;
    for (const auto& entry : at(document_, "account_info")) {
      if (at(entry, "subscription_id") == target.subscriptionId) account = &entry;
    }
    if (!account) throw ConfigError("no account_info entry for subscription " + target.subscriptionId);
    if (target.subscriptionId != lastSubscription_) {
      Common::logSubscription(target.subscriptionId);
      lastSubscription_ = target.subscriptionId;
    }

    auto work = std::make_unique<VnetWork>();
    work->subscriptionId = target.subscriptionId;
    work->yaml = options_;
    Common::readAccountOption(*account, work->yaml);
    work->cred = arm::res::YamlContext().generateAzureCredential(target.subscriptionId);
    work->client =
        std::make_unique<azure::NetworkManagementClient>(work->cred->getCSC(), work->cred->getSubId());
    auto vnet = SwitchTraffic::getVnet(target.vnetName, *work->client);
    if (!vnet)
      throw std::runtime_error("VNet " + target.vnetName + " not found in subscription " +
                               target.subscriptionId);
    // The listing holds each VNet whole (subnets, peerings and their flags), as a GET of it would.
    work->vnet = std::move(*vnet);
    Common::logVnetHeader(work->vnet);

    Common::readVnetOption(vnetEntries(*account), work->vnet, work->yaml);
    work->yaml["subscriptionInfo"] =
        Common::getSubscription(subscriptionMap_, target.subscriptionId, *account);
    // Each switched subnet's association is written as Terraform under its account's folder; a dry run
    // writes none (a plan's associations, applied, would switch traffic outside the tool).
    const std::filesystem::path terraformFolder =
        Common::getTargetLocation(work->yaml["subscriptionInfo"], document_);
    arm::terraform::Terraform::setOutputFolder(terraformFolder, options.dryRun);
    // Every Terraform name the switch will need is checked before anything of the VNet moves.
    if (options.command != Command::Revert)
      arm::terraform::checkSubnetAssociationNames(
          {associationScope(work->vnet, work->yaml["subscriptionInfo"], terraformFolder)});
    work->yaml["default_route_table"] = Common::getPreStageDefaultRouteTable(document_);
    work->yaml["delete_vnet_lock"] = Common::getSWDeleteVnetLock(document_);
    const Document& switchTraffic = get(document_, "switch_traffic");
    const Document& deletePeering = get(switchTraffic, DELETE_PEERING_KEY);
    work->yaml["delete_peering"] = deletePeering.is_null() ? Document(false) : deletePeering;
    work->exclude = get(switchTraffic, CONTROLLER_PEERING_PREFIX_KEY);
    arm::res::Globals::yaml = work->yaml;
    return std::make_unique<AzureSession>(std::move(work));
  }

 private:
  static void configureEndpoints(const Options& options) {
    auto& context = azure::ArmContext::current();
    azure::ArmEnvironment environment =
        options.cloud.empty() ? context.environment() : azure::ArmEnvironment::named(options.cloud);
    if (!options.armEndpoint.empty()) environment.resourceManager = options.armEndpoint;
    if (!options.authorityHost.empty()) environment.authorityHost = options.authorityHost;
    if (!options.caFile.empty()) environment.caFile = options.caFile;
    context.setEnvironment(environment);
    // After a stop signal no new write starts; the one in flight finishes.
    context.setTransport(
        std::make_shared<StopGuardTransport>(context.transport(), environment.resourceManager));
  }

  // The security-domain step reaches the controller through the run context; its access identifier is a
  // secret, taken from the environment like the Azure secrets. Whether it is needed is checked before the
  // first change (preflight).
  static void configureController(const Options& options) {
    const char* cid = std::getenv(CONTROLLER_CID_ENV);
    if (cid) registerSecret(cid);
    arm::res::Globals::api_ep_url = options.controller;
    arm::res::Globals::CID = cid ? cid : "";
    arm::zentrova::ZentrovaOptions controller;
    controller.caFile = options.caFile;
    arm::zentrova::Zentrova::configure(controller);
  }

  std::string input_;
  Document document_;
  Document subscriptionMap_;
  Document options_;
  std::string stateDir_;
  std::string logFolder_;
  std::string firstSubscription_;
  std::string lastSubscription_;
  VnetWork blankWork_;  // the known steps' work, never run: they only check saved records
  std::vector<std::unique_ptr<Step>> knownSteps_;
};

}  // namespace

std::unique_ptr<Backend> makeAzureBackend() { return std::make_unique<AzureBackend>(); }

}  // namespace dm::driver
