// Secrets never reach a log line, a console line or a stored error text, wherever the text came from.
#include "dm/core/redaction.hpp"

#include <gtest/gtest.h>

#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"
#include "support/log_capture.hpp"

namespace dm {
namespace {

// Header, payload and signature of a token as Azure AD issues them (the shape, not a real one).
const std::string JWT =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL21hbmFnZW1lbnQuYXp1cmUuY29tIn0.c2lnbmF0dXJl_-";

TEST(RedactionTest, CredentialShapedTextIsHiddenWhereverItAppears) {
  struct Case {
    std::string what;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"authorization header quoted in an ARM error",
       "(InvalidRequest) header 'Authorization: Bearer " + JWT + "' is malformed",
       "(InvalidRequest) header 'Authorization: Bearer ***' is malformed"},
      {"opaque bearer token, any case", "authorization=bearer sim.0123456789abcdef; next",
       "authorization=bearer ***; next"},
      {"bare JWT", "token " + JWT + ".", "token ***."},
      {"JWT without signature", "t=" + JWT.substr(0, JWT.rfind('.') + 1) + " end", "t=*** end"},
      {"form body with the client secret",
       "grant_type=client_credentials&client_id=app&client_secret=s3cr%2Bt&scope=x",
       "grant_type=client_credentials&client_id=app&client_secret=***&scope=x"},
      {"prose about bearer tokens stays", "a bearer token is never sent in clear text",
       "a bearer token is never sent in clear text"},
      {"a word starting like a JWT stays", "eyJust a word", "eyJust a word"},
      {"ordinary resource ids stay",
       "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1-vnet",
       "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1-vnet"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.what;
}

TEST(RedactionTest, RegisteredSecretsAreHiddenLongestFirst) {
  registerSecret("controller-cid-7f3a");
  registerSecret("controller-cid-7f3a-and-more");
  registerSecret("");  // ignored: nothing to hide
  EXPECT_EQ(redact("CID controller-cid-7f3a-and-more, then controller-cid-7f3a twice controller-cid-7f3a"),
            "CID ***, then *** twice ***");
  EXPECT_EQ(redact("nothing secret here"), "nothing secret here");
}

TEST(RedactionTest, TheLogSinksAndAzureErrorsNeverCarryASecret) {
  registerSecret("app-secret-42xq");
  testing::LogCapture capture;
  logconf::getLogger(logconf::PIVOTLANE_LOGGER)
      ->error("**Error** (AuthFailed) client_secret=app-secret-42xq&x Authorization: Bearer " + JWT);
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"**Error** (AuthFailed) client_secret=***&x "
                                                       "Authorization: Bearer ***"}));

  const AzureError error(401, "InvalidAuthenticationToken", "The token 'Bearer " + JWT + "' has expired");
  EXPECT_STREQ(error.what(), "(InvalidAuthenticationToken) The token 'Bearer ***' has expired");
  EXPECT_EQ(error.message(), "The token 'Bearer ***' has expired");
}

}  // namespace
}  // namespace dm
