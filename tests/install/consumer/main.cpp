// Links both libraries from the install tree and uses them: the data file must be found beside the
// installed library, and the loader must read a YAML input.
#include <fstream>
#include <iostream>

#include "dm/arm/mortarkit.hpp"
#include "dm/arm/pivotlane.hpp"

int main(int argc, char** argv) {
  using dm::arm::mortarkit::Common;
  using dm::arm::pivotlane::SwitchTraffic;
  if (argc != 2) {
    std::cerr << "usage: consumer <scratch folder>\n";
    return 2;
  }
  try {
    const auto subnets = Common::AZURE_SUBNET();
    if (subnets.empty() || subnets[0] != "GatewaySubnet") {
      std::cerr << "unexpected AZURE_SUBNET " << subnets.dump() << "\n";
      return 1;
    }
    const std::string input = std::string(argv[1]) + "/accounts.yaml";
    std::ofstream(input) << "label: ACCOUNTS\nconfig:\n  configure_gw_name: true\n";
    dm::Document options = dm::Document::object();
    Common::readGlobalConfigOption(Common::convert_yaml_to_json(input), options);
    if (options["configure_gw_name"] != true || SwitchTraffic::DryRun) {
      std::cerr << "unexpected options " << options.dump() << "\n";
      return 1;
    }
    std::cout << "consumer: data from " << Common::get_data_path() << ", region eastus is "
              << SwitchTraffic::region()["eastus"].get<std::string>() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "consumer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
