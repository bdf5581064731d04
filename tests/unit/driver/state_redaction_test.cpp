// The undo state keeps the errors that stopped a run; what they quote of a request's credentials is hidden
// before the file is written, while the records the revert writes back stay exactly as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dm/core/redaction.hpp"
#include "state_store.hpp"
#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

TEST(DriverStateRedaction, ErrorTextsAreSavedWithoutSecretsAndRecordsUnchanged) {
  dm::testing::TempDir temp;
  const StateStore store(temp.path());
  registerSecret("controller-cid-stored-9");
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";
  const Document record = {{"name", "peer-a"}, {"properties", {{"remoteVirtualNetwork", {{"id", "/x"}}}}}};
  const Document state = {
      {"status", "stopped"},
      {"error", "step peerings: (AuthorizationFailed) sent 'Authorization: Bearer " + token + "'"},
      {"steps",
       {{{"name", "peerings"},
         {"state", "started"},
         {"record", {record}},
         {"error", "(Refused) CID controller-cid-stored-9 refused"}}}}};
  store.save("sub@vnet1", state);

  std::ifstream in(store.pathFor("sub@vnet1"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(token), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("controller-cid-stored-9"), std::string::npos) << text.str();

  const Document saved = *store.load("sub@vnet1");
  EXPECT_EQ(saved["error"], "step peerings: (AuthorizationFailed) sent 'Authorization: Bearer ***'");
  EXPECT_EQ(saved["steps"][0]["error"], "(Refused) CID *** refused");
  EXPECT_EQ(saved["steps"][0]["record"][0], record);
}

}  // namespace
}  // namespace dm::driver
