#pragma once
// The shared run state that the stage driver fills for the VNet being processed.
//
// Process-wide and unsynchronised: one value of each for the whole process, read without a lock. Set
// them from one thread before the operations that read them run (the controller operations of
// SwitchTraffic), never while those run on another thread.
#include <string>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::res {

class DM_API Globals {
 public:
  /// The run's option map for the current VNet.
  static Document yaml;
  /// The controller access identifier (a secret: never logged).
  static std::string CID;
  /// The controller API endpoint URL.
  static std::string api_ep_url;

  static bool getDryRun();
  static void setDryRun(bool dryRun);

 private:
  static bool dryRun_;
};

}  // namespace dm::arm::res
