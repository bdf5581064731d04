// libFuzzer target: the operator's YAML input, from bytes to the checked document and the VNet maps.
// Any input must load or be refused with a ConfigError; a crash, a hang, runaway memory or another
// exception is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dm/arm/core/config.hpp"
#include "dm/core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const dm::arm::core::config::Config config = dm::arm::core::config::load_from_string(text, "fuzz.yaml");
    const dm::Document document = dm::arm::core::config::dump_to_dict(config);
    for (const auto& account : dm::get(document, "account_info")) {
      (void)dm::arm::core::config::buildVnetMap(account);
    }
    (void)document.dump();
  } catch (const dm::ConfigError&) {
  } catch (const dm::LookupError&) {
  }
  return 0;
}
