#include <gtest/gtest.h>

#include "dm/arm/res/case_insensitive.hpp"
#include "dm/core/document.hpp"

namespace dm {
namespace {

TEST(DocumentTest, TruthinessFollowsEmptyAndZero) {
  struct Case {
    Document value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, false},  {false, false}, {true, true},  {0, false},       {7, true},
      {0.0, false},      {0.5, true},    {"", false},   {"x", true},      {Document::array(), false},
      {Document::array({1}), true},      {Document::object(), false},     {Document{{"k", 1}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

TEST(DocumentTest, TextRenderingMatchesTheLogFormat) {
  struct Case {
    Document value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {2, "2"},
      {-3, "-3"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {"plain text", "plain text"},
      {Document::array({"10.0.0.0/16", "10.1.0.0/16"}), "['10.0.0.0/16', '10.1.0.0/16']"},
      {Document::array({1, true, nullptr}), "[1, True, None]"},
      {Document{{"k", "v"}, {"n", 1}}, "{'k': 'v', 'n': 1}"},
      {Document::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(toText(c.value), c.text) << c.value.dump();
  EXPECT_EQ(toLowerText(true), "true");
  EXPECT_EQ(toLowerText(nullptr), "none");
  EXPECT_EQ(toLowerText("MiXed"), "mixed");
}

TEST(DocumentTest, KeyedLookupNamesTheMissingKey) {
  const Document doc = {{"config", {{"a", 1}}}};
  EXPECT_EQ(at(at(doc, "config"), "a"), 1);
  try {
    at(doc, "terraform");
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.key(), "terraform");
    EXPECT_NE(std::string(e.what()).find("terraform"), std::string::npos);
  }
  EXPECT_THROW(at(Document("text"), "x"), LookupError);
  EXPECT_TRUE(get(doc, "nope").is_null());
  EXPECT_THROW(at(Document::array({1, 2}), 2L), LookupError);
  EXPECT_EQ(at(Document::array({1, 2}), -1L), 2);
}

TEST(DocumentTest, ResourceIdPiecesAreBoundsChecked) {
  const std::string id =
      "/subscriptions/sub1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/vn1/virtualNetworkPeerings/p1";
  EXPECT_EQ(idPart(id, 2), "sub1");
  EXPECT_EQ(idPart(id, 4), "rg1");
  EXPECT_EQ(idPart(id, 8), "vn1");
  EXPECT_EQ(idPart(id, -1), "p1");
  EXPECT_EQ(idPart("", 0), "");
  EXPECT_THROW(idPart("/subscriptions/sub1", 4), LookupError);
  EXPECT_THROW(idPart("/subscriptions/sub1", -5), LookupError);
}

TEST(CaseInsensitiveTest, ComparisonsAndDictKeepFirstSpelling) {
  using namespace dm::arm::res;
  EXPECT_TRUE(ci_equal("Org_RT", "org_rt"));
  EXPECT_FALSE(ci_equal("Org_RT", "org_rt2"));
  EXPECT_TRUE(ci_nequal("a", "b"));
  EXPECT_TRUE(ci_startswith("ORG_rtb1", "org_"));
  EXPECT_FALSE(ci_startswith("or", "org_"));

  CIDict<int> dict;
  dict.set("RouteTable1", 1);
  dict.set("rt2", 2);
  dict.set("ROUTETABLE1", 3);
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.begin()->first, "RouteTable1");
  EXPECT_EQ(dict.at("routetable1"), 3);
  EXPECT_FALSE(dict.contains("rt3"));
  EXPECT_THROW(dict.at("rt3"), LookupError);
  EXPECT_TRUE(dict.erase("RT2"));
  EXPECT_EQ(dict.size(), 1u);
}

}  // namespace
}  // namespace dm
