#include "dm/arm/res/globals.hpp"

namespace dm::arm::res {

Document Globals::yaml = Document::object();
std::string Globals::CID;
std::string Globals::api_ep_url;
bool Globals::dryRun_ = false;

bool Globals::getDryRun() { return dryRun_; }
void Globals::setDryRun(bool dryRun) { dryRun_ = dryRun; }

}  // namespace dm::arm::res
