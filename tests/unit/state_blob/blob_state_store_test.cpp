// The blob store of undo states against Microsoft's Azurite emulator over HTTPS with Shared Key: the same
// names and JSON as the folder store, conditional writes that never overwrite another run's state, and the
// lease lock that keeps a second run off.
#include "blob_state_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "dm/azure/arm_context.hpp"
#include "sim/certs.hpp"
#include "support/azurite_process.hpp"

namespace dm::driver {
namespace {

namespace fs = std::filesystem;
using dm::testing::AzuriteProcess;

class BlobStateStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "dm-blob-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    certs_ = sim::generateCertificates(dir_ / "certs");
    azurite_ = new AzuriteProcess(dir_ / "data", certs_.certFile, certs_.keyFile);
  }
  static void TearDownTestSuite() {
    delete azurite_;
    azurite_ = nullptr;
    std::error_code ignored;
    if (!std::getenv("DM_AZURITE_DEBUG")) fs::remove_all(dir_, ignored);
  }

  // Each test its own container, so tests see none of each other's blobs.
  void SetUp() override {
    container_ = "test-" + std::to_string(++counter_);
    client_ = azurite_->client(container_, certs_.caFile);
  }

  // A store on the container, as a run on any machine opens it: the production transport chain.
  std::unique_ptr<BlobStateStore> store(const std::string& prefix = "team") const {
    azure::ArmEnvironment environment;
    environment.caFile = certs_.caFile;
    azure::ArmContext::current().setEnvironment(environment);
    auto location = azure::BlobLocation::parse(azurite_->accountUrl() + "/" + container_ + "/" + prefix);
    auto authorizer = azure::makeSharedKeyAuthorizer(testing::AZURITE_ACCOUNT, testing::AZURITE_KEY);
    return std::make_unique<BlobStateStore>(std::make_shared<azure::BlobClient>(
        std::move(location), std::move(authorizer), azure::ArmContext::current().transport()));
  }
  std::vector<std::string> blobs() const { return client_->list(""); }

  static inline fs::path dir_;
  static inline sim::CertFiles certs_;
  static inline AzuriteProcess* azurite_ = nullptr;
  static inline int counter_ = 0;
  std::string container_;
  std::shared_ptr<azure::BlobClient> client_;
};

const LockHolder HOLDER{"jump-host-1", "alice", "2026-12-13T07:00:00Z", "dm-switch switch -f accounts.yaml"};

TEST_F(BlobStateStoreTest, KeepsStatesAsTheFolderStoreNamesThemAndArchivesThemAside) {
  auto states = store();
  EXPECT_FALSE(states->load("Sub@Spoke1"));
  const Document state = {{"status", "switching"}, {"steps", Document::array()}};
  states->save("Sub@Spoke1", state);
  EXPECT_EQ(blobs(), (std::vector<std::string>{"team/sub@spoke1.json"}));
  EXPECT_EQ(client_->get("team/sub@spoke1.json")->body, state.dump(2) + "\n") << "same JSON as the file";
  EXPECT_EQ(states->locationOf("sub@spoke1"),
            azurite_->accountUrl() + "/" + container_ + "/team/sub@spoke1.json");

  Document next = state;
  next["status"] = "switched";
  states->save("sub@spoke1", next);
  EXPECT_EQ(*store()->load("SUB@spoke1"), next) << "another store reads what this one wrote";
  states->save("sub@spoke2", state);
  client_->put("other/sub@spoke3.json", "{}", azure::BlobCondition::none());
  EXPECT_EQ(states->keys(), (std::vector<std::string>{"sub@spoke1", "sub@spoke2"})) << "only this prefix";

  states->archive("sub@spoke1");
  EXPECT_FALSE(states->load("sub@spoke1"));
  EXPECT_EQ(states->keys(), (std::vector<std::string>{"sub@spoke2"}));
  std::string archived;
  for (const auto& name : blobs())
    if (name.rfind("team/sub@spoke1.reverted-", 0) == 0) archived = name;
  ASSERT_FALSE(archived.empty()) << "no archived copy";
  EXPECT_EQ(archived.substr(archived.size() - 5), ".json");
  EXPECT_EQ(Document::parse(client_->get(archived)->body), next);
}

TEST_F(BlobStateStoreTest, AWriteRaceIsRefusedAndTheOtherRunsStateStays) {
  auto mine = store(), theirs = store();
  const Document original = {{"status", "switched"}, {"steps", Document::array()}};
  const Document their = {{"status", "reverting"}, {"steps", Document::array()}};
  const Document my = {{"status", "switching"}, {"steps", Document::array()}};

  // Both find no state; the other run creates it first.
  EXPECT_FALSE(mine->load("s@v"));
  EXPECT_FALSE(theirs->load("s@v"));
  theirs->save("s@v", original);
  try {
    mine->save("s@v", my);
    FAIL() << "a state created by another run was overwritten";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("created by another run"), std::string::npos) << e.what();
  }
  // Both read it; the other run writes first (412 on the etag read).
  ASSERT_TRUE(mine->load("s@v"));
  ASSERT_TRUE(theirs->load("s@v"));
  theirs->save("s@v", their);
  EXPECT_THROW(mine->save("s@v", my), StateError);
  EXPECT_THROW(mine->archive("s@v"), StateError) << "an archive must not delete a state it did not copy";
  EXPECT_EQ(*theirs->load("s@v"), their) << "the other run's state was lost";
  EXPECT_EQ(blobs(), (std::vector<std::string>{"team/s@v.json"}));

  // The same state written again (a write sent twice after a lost reply) is no race.
  ASSERT_TRUE(mine->load("s@v"));
  theirs->save("s@v", my);
  EXPECT_NO_THROW(mine->save("s@v", my));
}

TEST_F(BlobStateStoreTest, TheLockAdmitsOneRunAnywhereAndNamesItsHolder) {
  auto first = store(), second = store();
  {
    const auto held = first->lock(HOLDER);
    try {
      second->lock({"jump-host-2", "bob", "2026-12-13T07:01:00Z", "dm-switch revert"});
      FAIL() << "a second run got the lock";
    } catch (const StateError& e) {
      const std::string text = e.what();
      for (const char* fact : {"jump-host-1", "alice", "2026-12-13T07:00:00Z",
                               "dm-switch switch -f accounts.yaml", "unlock --state-url"})
        EXPECT_NE(text.find(fact), std::string::npos) << fact << " missing from: " << text;
    }
    std::ostringstream shown;
    EXPECT_EQ(second->unlock(false, shown), 1) << "without --force the lock stays";
    EXPECT_NE(shown.str().find("jump-host-1"), std::string::npos) << shown.str();
    EXPECT_NO_THROW(first->save("s@v", {{"steps", Document::array()}})) << "the holder writes";
  }
  EXPECT_NO_THROW(second->lock(HOLDER)) << "released at the end of the first run";
}

TEST_F(BlobStateStoreTest, ALockBrokenByUnlockStopsTheHoldersNextWrite) {
  auto holder = store(), other = store();
  const Document before = {{"status", "switching"}, {"steps", Document::array()}};
  const auto held = holder->lock(HOLDER);
  holder->save("s@v", before);

  std::ostringstream shown;
  EXPECT_EQ(other->unlock(true, shown), 0);
  EXPECT_NE(shown.str().find("alice"), std::string::npos) << "unlock shows who held it: " << shown.str();
  EXPECT_NE(shown.str().find("lock broken"), std::string::npos) << shown.str();

  Document after = before;
  after["status"] = "switched";
  try {
    holder->save("s@v", after);
    FAIL() << "a run that lost its lock wrote its state";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("was lost"), std::string::npos) << e.what();
  }
  EXPECT_EQ(*other->load("s@v"), before);
  EXPECT_THROW(holder->save("s@v", after), StateError) << "and it stays stopped";
  EXPECT_NO_THROW(other->lock(HOLDER)) << "the broken lock can be taken";
}

}  // namespace
}  // namespace dm::driver
