// The process-wide Terraform writer.
#include "dm/arm/terraform.hpp"

#include <mutex>
#include <stdexcept>

namespace dm::arm::terraform {
namespace {

std::mutex& writerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<TerraformWriter>& installed() {
  static std::shared_ptr<TerraformWriter> writer;
  return writer;
}

}  // namespace

void Terraform::createSubnetAssociationTf(const Document& record) {
  writer()->createSubnetAssociationTf(record);
}

void Terraform::revertSubnetAssociations(const std::string& vnetName, const std::string& vnetId) {
  writer()->revertSubnetAssociations(vnetName, vnetId);
}

Document Terraform::readDiscoveryInfo() { return writer()->readDiscoveryInfo(); }

void Terraform::setOutputFolder(const std::filesystem::path& outputFolder, bool dryRun) {
  setWriter(std::make_shared<FileTerraformWriter>(outputFolder, dryRun));
}

std::shared_ptr<TerraformWriter> Terraform::setWriter(std::shared_ptr<TerraformWriter> writer) {
  std::lock_guard<std::mutex> lock(writerMutex());
  std::swap(installed(), writer);
  return writer;
}

std::shared_ptr<TerraformWriter> Terraform::writer() {
  std::lock_guard<std::mutex> lock(writerMutex());
  if (!installed()) throw std::logic_error("the Terraform output folder is not configured");
  return installed();
}

}  // namespace dm::arm::terraform
