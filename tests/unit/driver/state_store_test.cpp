#include "state_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

namespace fs = std::filesystem;
using dm::testing::TempDir;

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DriverStateStore, SavesAndLoadsAStateAndCreatesTheFolder) {
  TempDir temp;
  const StateStore store(temp.path() / "deep" / "state");
  EXPECT_FALSE(store.load("sub@vnet1"));
  const Document state = {{"status", "switched"}, {"steps", {{{"name", "a"}, {"record", {1, 2}}}}}};
  store.save("sub@vnet1", state);
  EXPECT_EQ(store.load("sub@vnet1"), state);
  // Only the state file: no temporary file left behind.
  EXPECT_EQ(filesIn(store.folder()), (std::vector<std::string>{"sub@vnet1.json"}));
  struct stat info {};
  ASSERT_EQ(::stat(store.pathFor("sub@vnet1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DriverStateStore, ASaveReplacesTheWholeFile) {
  TempDir temp;
  const StateStore store(temp.path());
  store.save("k", {{"long", std::string(5000, 'x')}});
  store.save("k", {{"short", 1}});
  EXPECT_EQ(store.load("k"), (Document{{"short", 1}}));
}

TEST(DriverStateStore, AFailedSaveKeepsThePreviousStateAndLeavesNoTemporaryFile) {
  TempDir temp;
  const StateStore store(temp.path());
  store.save("k", {{"step", 1}});
  // Make the rename fail: the target becomes a non-empty folder.
  fs::remove(store.pathFor("k"));
  fs::create_directory(store.pathFor("k"));
  std::ofstream(store.pathFor("k") / "keep") << "x";
  EXPECT_THROW(store.save("k", {{"step", 2}}), StateError);
  EXPECT_EQ(filesIn(temp.path()), (std::vector<std::string>{"k.json"}));
}

TEST(DriverStateStore, KeysBecomeSafeFileNames) {
  TempDir temp;
  const StateStore store(temp.path());
  struct Case {
    std::string key;
    std::string file;
  };
  for (const Case& c : {Case{"sub@vnet.a-b_c", "sub@vnet.a-b_c.json"}, Case{"SUB@Spoke1", "sub@spoke1.json"},
                        Case{"../../etc/passwd", "_.._.._etc_passwd.json"}, Case{"a/b\\c d", "a_b_c_d.json"},
                        Case{".hidden", "_.hidden.json"}, Case{"", "_.json"}}) {
    EXPECT_EQ(store.pathFor(c.key), temp.path() / c.file) << c.key;
  }
}

TEST(DriverStateStore, NamesThatDifferOnlyInCaseShareOneState) {
  TempDir temp;
  const StateStore store(temp.path());
  store.save("sub-A@Spoke1", {{"status", "switched"}});
  const auto loaded = store.load("sub-a@SPOKE1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["status"], "switched");

  // A state file whose name kept the case of the input is still found, and saved over in place.
  TempDir older;
  const StateStore olderStore(older.path());
  std::ofstream(older.path() / "sub-1@Hub.json") << R"({"status": "switching"})";
  ASSERT_TRUE(olderStore.load("sub-1@hub"));
  EXPECT_EQ((*olderStore.load("sub-1@hub"))["status"], "switching");
  olderStore.save("sub-1@HUB", {{"status", "switched"}});
  EXPECT_EQ(olderStore.keys(), std::vector<std::string>{"sub-1@Hub"});
  EXPECT_EQ((*olderStore.load("sub-1@hub"))["status"], "switched");
  olderStore.archive("sub-1@hub");
  EXPECT_TRUE(olderStore.keys().empty());
}

TEST(DriverStateStore, ABrokenFileIsAnErrorNamingIt) {
  TempDir temp;
  const StateStore store(temp.path());
  for (const char* text :
       {"{\"status\": ", "[1, 2]", "", R"({"steps": "subnets"})", R"({"steps": [1]})",
        R"({"steps": [{"state": "done"}]})", R"({"steps": [{"name": "a", "state": 1}]})"}) {
    std::ofstream(store.pathFor("k")) << text;
    try {
      store.load("k");
      ADD_FAILURE() << "no error for " << text;
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(store.pathFor("k").string()), std::string::npos) << e.what();
    }
  }
}

TEST(DriverStateStore, ArchiveMovesTheStateAsideAndKeysListOnlyLiveStates) {
  TempDir temp;
  const StateStore store(temp.path());
  store.save("sub@b", {{"n", 2}});
  store.save("sub@a", {{"n", 1}});
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"sub@a", "sub@b"}));
  store.archive("sub@a");
  EXPECT_FALSE(store.load("sub@a"));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"sub@b"}));
  // A second archive of a new state of the same VNet keeps both records.
  store.save("sub@a", {{"n", 3}});
  store.archive("sub@a");
  int archived = 0;
  for (const auto& name : filesIn(temp.path())) archived += name.rfind("sub@a.reverted-", 0) == 0;
  EXPECT_EQ(archived, 2);
  EXPECT_THROW(store.archive("sub@missing"), StateError);
}

TEST(DriverStateStore, KeysOfAMissingFolderAreNone) {
  TempDir temp;
  EXPECT_TRUE(StateStore(temp.path() / "nothing").keys().empty());
}

TEST(DriverStateStore, TheFolderLockAdmitsOneHolderAtATime) {
  TempDir temp;
  {
    const StateFolderLock first(temp.path());
    EXPECT_THROW(StateFolderLock second(temp.path()), StateError);
  }
  EXPECT_NO_THROW(StateFolderLock again(temp.path()));
}

}  // namespace
}  // namespace dm::driver
