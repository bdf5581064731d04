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

void Terraform::checkSubnetAssociationTf(const Document& record) {
  writer()->checkSubnetAssociationTf(record);
}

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

AssociationBatch::AssociationBatch(std::string vnetName) : vnetName_(std::move(vnetName)) {
  {
    std::lock_guard<std::mutex> lock(writerMutex());
    writer_ = installed();
  }
  // Without a writer there is nothing to hold; a record handed over fails as it always did.
  if (writer_) writer_->holdAssociations(vnetName_);
}

AssociationBatch::~AssociationBatch() {
  if (!writer_) return;
  try {
    write();
  } catch (...) {
    // An error is already on its way (write() was not reached); the writer keeps what it could not write.
  }
}

void AssociationBatch::write() {
  const auto writer = std::move(writer_);
  if (writer) writer->writeHeldAssociations(vnetName_);
}

}  // namespace dm::arm::terraform
