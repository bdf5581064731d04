// Choosing where the undo states live from the command line, before any request is sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "app.hpp"
#include "fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

using dm::testing::TempDir;
using testing::FakeBackend;

struct StateCommandCase {
  std::string label;
  std::vector<std::string> args;
  int status;
  std::string expected;  // in stdout (exit 0) or stderr
};

TEST(DriverStateLocation, StateCommandsTellWhereTheyLookOrWhyTheyCannot) {
  TempDir temp;
  FakeBackend backend;
  backend.stateDir = (temp.path() / "state").string();
  ::unsetenv("DM_STATE_ACCOUNT_KEY");
  const std::vector<StateCommandCase> cases = {
      {"unlock without a store",
       {"unlock"},
       EXIT_BAD_INPUT,
       "unlock needs --state-url URL or -f/--input FILE"},
      {"unlock of the folder store", {"unlock", "-f", "in.yaml"}, EXIT_DONE, "nothing to unlock"},
      {"a state URL over plain http",
       {"status", "--state-url", "http://acct.blob.core.windows.net/c"},
       EXIT_BAD_INPUT,
       "is not an https URL"},
      {"a SAS token in the URL",
       {"status", "--state-url", "https://acct.blob.core.windows.net/c?sv=1&sig=SECRETSIG"},
       EXIT_BAD_INPUT,
       "must not carry a query"},
      {"no key and no input for Azure AD",
       {"unlock", "--state-url", "https://acct.blob.core.windows.net/c"},
       EXIT_BAD_INPUT,
       "DM_STATE_ACCOUNT_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out, err;
    std::vector<std::string> args{"dm-switch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runApp(args, backend, out, err), c.status) << out.str() << err.str();
    EXPECT_NE((c.status == EXIT_DONE ? out : err).str().find(c.expected), std::string::npos)
        << out.str() << err.str();
    EXPECT_EQ((out.str() + err.str()).find("SECRETSIG"), std::string::npos) << "a SAS signature was shown";
  }
  EXPECT_EQ(backend.opens, 0);
}

}  // namespace
}  // namespace dm::driver
