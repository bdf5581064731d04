#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {

const Document& Common::GLOBAL_ATTRIBUTE_LIST() {
  // Order matters: options are copied into the option map in this order.
  static const Document table = {
      {"configure_gw_name", "boolean"},
      {"configure_gw_subnet_nsg", "boolean"},
      {"configure_staging_attachment", "boolean"},
      {"configure_spoke_advertisement", "boolean"},
      {"enable_spoke_split_cidr", "boolean"},
      {"configure_private_subnet", "boolean"},
      {"configure_subnet_groups", "boolean"},
      {"configure_shared_route_table_replication", "int"},
  };
  return table;
}

}  // namespace dm::arm::mortarkit
