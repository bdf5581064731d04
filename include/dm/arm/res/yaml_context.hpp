#pragma once
// The run's loaded input, shared by the whole process, and the Azure credential of each subscription.
#include <memory>
#include <mutex>
#include <string>

#include "dm/azure/credential.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::res {

/// The Azure identity of one subscription: a service principal (tenant, client id, secret).
/// Not copyable: share it through AzureCredentialPtr.
class DM_API AzureCredential {
 public:
  AzureCredential(std::string subscriptionId, std::string tenantId, std::string clientId, std::string secret);
  AzureCredential(const AzureCredential&) = delete;
  AzureCredential& operator=(const AzureCredential&) = delete;

  /// The client credential that network and Resource Graph clients take: a client-secret token source,
  /// made on first use (so it picks up the ArmContext current then) and shared by later calls.
  std::shared_ptr<azure::TokenCredential> getCSC() const;
  /// The service-principal credential that the lock client takes (the same token source).
  std::shared_ptr<azure::TokenCredential> getSPC() const;
  /// The subscription ID this credential serves.
  const std::string& getSubId() const { return subscriptionId_; }
  const std::string& tenantId() const { return tenantId_; }
  const std::string& clientId() const { return clientId_; }

 private:
  std::string subscriptionId_;
  std::string tenantId_;
  std::string clientId_;
  std::string secret_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<azure::TokenCredential> tokenSource_;
};

using AzureCredentialPtr = std::shared_ptr<AzureCredential>;

/// A handle to the process-wide YAML context; every instance answers the same.
///
/// Process-wide: the loaded document and subscription map (load(), reset()), and the current instance
/// that makes credentials (setCurrent()). Every operation is safe from several threads; load() and
/// setCurrent() replace what later calls see, a call in flight finishes with what it started with.
class DM_API YamlContext {
 public:
  YamlContext() = default;
  virtual ~YamlContext() = default;

  /// Loads the converted input document into the process-wide context (replacing an earlier one), with
  /// the subscription map (subscription id -> credential record) that Common builds from it.
  static void load(Document convertedDocument, Document subscriptionMap = Document::object());
  /// Forgets the loaded document (tests).
  static void reset();

  /// The value of a global option of the input (the `config` section). Naming rule lists come as lists
  /// of maps with lower-case "key" and "value" (empty list when absent);
  /// "configure_shared_route_table_replication" as an integer (0 when absent). Other options: their value, or
  /// null when absent.
  Document getGlobalContext(const std::string& option) const;

  /// The credential of `subscriptionId` as the current instance makes it (default:
  /// doGenerateAzureCredential below), whichever instance it is asked of; nullptr when the input holds
  /// no credential for it.
  AzureCredentialPtr generateAzureCredential(const std::string& subscriptionId) const;

  /// The instance that makes credentials; the default one until setCurrent() installs another (a caller
  /// with its own secret store, or a test).
  static YamlContext& current();
  /// Replaces the current instance; nullptr restores the default.
  static void setCurrent(std::shared_ptr<YamlContext> instance);

  /// The kind label of the loaded document: its top-level "label" text ("" when absent or null).
  std::string getLabel() const;

  /// A copy of the whole loaded document (null before load()).
  Document document() const;

 protected:
  /// Default: from the loaded subscription map, the subscription's own record, else the controller's
  /// record ("zentrova") as the map's users fall back to it; the secret is read from the environment
  /// variable the record's "secret_env" names. nullptr when the map holds neither record.
  /// Throws ConfigError when the record lacks a field or the variable is unset or empty (the message
  /// names the variable, never a value).
  virtual AzureCredentialPtr doGenerateAzureCredential(const std::string& subscriptionId) const;
};

}  // namespace dm::arm::res
