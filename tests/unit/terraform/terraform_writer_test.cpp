/*
 * Tests FileTerraformWriter and the Terraform facade. Each subnet association record must become a
 * resource block followed by an import block in a per-VNet .tf file, beside a .json file, and
 * unsafe records must be refused without touching either file. Associations held for a VNet must
 * be written once, giving the same files as writing each at once, and the discovery file must be
 * re-read only when its size, time or identity changes. record builds valid inputs, expectMatches
 * checks parsed HCL against them, and CountingWriter counts or fails file replacements. Tests that
 * install a writer through Terraform::setWriter put the previous one back at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dm/arm/terraform.hpp"
#include "support/hcl_subset.hpp"
#include "support/temp_dir.hpp"

namespace dm::arm::terraform {
namespace {

namespace fs = std::filesystem;
using dm::testing::HclBlock;
using dm::testing::parseHcl;

// Copies the whole stream buffer at once; a file that cannot be opened yields an empty string, so
// a missing file compares equal to empty text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Creates the parent folders first so the ofstream can open; the temporary stream is flushed and
// closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Builds one valid association record. Dots in vnet and subnet become underscores in sub and
// rname, so record("spoke.two", "web.front", "rt.web") gives rname "spoke_two_web_front_rt_web".
// Hyphens are kept, as in "spoke1_app_rt-app", while route_table_ref keeps the raw vnet and table
// names.
Document record(const std::string& vnet, const std::string& subnet, const std::string& table,
                const std::string& alias = "spoke_a") {
  std::string sub = vnet + "_" + subnet;
  std::string rname = vnet + "_" + subnet + "_" + table;
  std::replace(sub.begin(), sub.end(), '.', '_');
  std::replace(rname.begin(), rname.end(), '.', '_');
  return Document{
      {"vnet_name", vnet},
      {"subnet_id", "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/" +
                        vnet + "/subnets/" + subnet},
      {"subnet_ref", "azurerm_subnet." + sub + ".id"},
      {"route_table_id",
       "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/" + table},
      {"route_table_ref", "module." + vnet + ".azurerm_route_table_zentrova_managed[\"" + table + "\"].id"},
      {"rname", rname},
      {"provider", alias},
  };
}

// Every resource has its import, both agree with the record they came from, and nothing else is there.
void expectMatches(const std::vector<HclBlock>& blocks, const std::vector<Document>& records) {
  // Blocks must alternate resource then import in record order; ASSERT_EQ leaves the function on a
  // size mismatch, so the indexing below stays in range.
  ASSERT_EQ(blocks.size(), 2 * records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Document& r = records[i];
    const HclBlock& resource = blocks[2 * i];
    const HclBlock& import = blocks[2 * i + 1];
    std::string rname = r["rname"];
    std::string alias = "azurerm." + r["provider"].get<std::string>();
    EXPECT_EQ(resource.type, "resource");
    EXPECT_EQ(resource.labels, (std::vector<std::string>{"azurerm_subnet_route_table_association", rname}));
    // Exactly provider, subnet_id and route_table_id; any extra attribute fails here.
    EXPECT_EQ(resource.attributes.size(), 3u);
    // The provider is a bare reference such as azurerm.spoke_a, not a quoted string.
    EXPECT_FALSE(resource.attr("provider").isString);
    EXPECT_EQ(resource.attr("provider").value, alias);
    EXPECT_EQ(resource.attr("subnet_id").value, r["subnet_ref"]);
    EXPECT_EQ(resource.attr("route_table_id").value, r["route_table_ref"]);
    EXPECT_EQ(import.type, "import");
    EXPECT_TRUE(import.labels.empty());
    EXPECT_EQ(import.attr("to").value, "azurerm_subnet_route_table_association." + rname);
    EXPECT_EQ(import.attr("provider").value, alias);
    // Only the import id is quoted: the full Azure subnet id, checked character for character.
    EXPECT_TRUE(import.attr("id").isString);
    EXPECT_EQ(import.attr("id").value, r["subnet_id"]);
  }
}

TEST(TerraformWriterTest, WritesOneResourceAndOneImportPerRecordInTheVnetFolder) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  // Two records share spoke1, and the second gets a route table ref in another shape.
  std::vector<Document> spoke1 = {record("spoke1", "app", "rt-app"), record("spoke1", "db", "spoke1-main-1")};
  // The ref is taken from the record as given, not derived from the table name.
  spoke1[1]["route_table_ref"] = "module.spoke1.azurerm_route_table_zentrova_managed_main[0].id";
  // Dots in the VNet name and a different provider alias; the folder keeps the dotted name.
  std::vector<Document> spoke2 = {record("spoke.two", "web.front", "rt.web", "other")};
  for (const auto& r : spoke1) writer.createSubnetAssociationTf(r);
  for (const auto& r : spoke2) writer.createSubnetAssociationTf(r);

  EXPECT_EQ(writer.associationTfPath("spoke1"), out.path() / "spoke1" / "subnet_route_table_association.tf");
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke1"))), spoke1);
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke.two"))), spoke2);
  // Nothing but the two files per VNet: no temporary file is left behind.
  for (const auto& vnet : {"spoke1", "spoke.two"}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out.path() / vnet))
      names.push_back(entry.path().filename());
    // directory_iterator gives no fixed order, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"subnet_route_table_association.json",
                                               "subnet_route_table_association.tf"}));
  }
}

TEST(TerraformWriterTest, LaterRecordForTheSameNameReplacesTheEarlierInPlaceAcrossRuns) {
  dm::testing::TempDir out;
  Document first = record("spoke1", "app", "rt-app");
  Document second = record("spoke1", "db", "rt-db");
  // firstAgain keeps first's rname, so its blocks must take first's place (position 0) rather than
  // go after second.
  Document firstAgain = first;
  firstAgain["route_table_id"] =
      "/subscriptions/s1/resourceGroups/rg2/providers/Microsoft.Network/routeTables/rt-app";
  firstAgain["route_table_ref"] = "module.spoke1.azurerm_route_table_zentrova_managed[\"rt-app-2\"].id";
  {
    // The inner scope ends the first writer before a new one reads what it left in the folder.
    FileTerraformWriter writer(out.path());
    writer.createSubnetAssociationTf(first);
    writer.createSubnetAssociationTf(second);
  }
  // A second run (new writer) keeps what the first wrote.
  FileTerraformWriter writer(out.path());
  writer.createSubnetAssociationTf(firstAgain);
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke1"))), {firstAgain, second});
}

TEST(TerraformWriterTest, StringsAreEscapedSoTheIdReadsBackExactly) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  Document r = record("spoke1", "app", "rt-app");
  // Holds a quote, a backslash, a ${ interpolation, a %{ directive, an already doubled $${ and a
  // newline; each must be escaped so the parser returns the original string.
  r["subnet_id"] = "/subscriptions/s1/x\"y\\z/${var.boom}/%{if}/$${literal}\n";
  writer.createSubnetAssociationTf(r);
  auto blocks = parseHcl(readFile(writer.associationTfPath("spoke1")));
  ASSERT_EQ(blocks.size(), 2u);
  // blocks[1] is the import, whose id carries subnet_id.
  EXPECT_EQ(blocks[1].attr("id").value, r["subnet_id"]);
}

TEST(TerraformWriterTest, RejectsUnsafeRecordsAndLeavesTheFilesAsTheyWere) {
  struct Case {
    std::string key;
    Document value;
  };
  // One key of a valid record is replaced per case: path escapes and a non-string in vnet_name,
  // non-identifier rnames, a dotted or empty provider, refs that smuggle in extra blocks or
  // interpolation, and an empty subnet_id.
  const std::vector<Case> cases = {
      {"vnet_name", "../escape"},
      {"vnet_name", "a/b"},
      {"vnet_name", ".."},
      {"vnet_name", ""},
      {"vnet_name", 7},
      {"rname", "1starts_with_digit"},
      {"rname", "has space"},
      {"rname", "quote\"d"},
      {"provider", "azurerm.nested"},
      {"provider", ""},
      {"subnet_ref", "azurerm_subnet.x.id\nresource \"evil\" \"x\" {}"},
      {"route_table_ref", "module.v.t[\"a\"].id } resource \"x\" \"y\" {"},
      {"route_table_ref", "module.v.t[\"${var.x}\"].id"},
      {"subnet_id", ""},
  };
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  // A valid record is written first so each refusal can be checked against existing text.
  writer.createSubnetAssociationTf(record("spoke1", "app", "rt-app"));
  const std::string before = readFile(writer.associationTfPath("spoke1"));
  for (const auto& c : cases) {
    Document r = record("spoke1", "db", "rt-db");
    r[c.key] = c.value;
    EXPECT_THROW(writer.createSubnetAssociationTf(r), ConfigError) << c.key << " = " << c.value.dump();
    EXPECT_EQ(readFile(writer.associationTfPath("spoke1")), before) << c.key;
  }
  // "../escape" would land beside the output folder; nothing may be created there.
  EXPECT_FALSE(fs::exists(out.path() / ".." / "escape"));

  // An absent key is a LookupError, distinct from the ConfigError for a present but bad value.
  Document missing = record("spoke1", "db", "rt-db");
  missing.erase("provider");
  EXPECT_THROW(writer.createSubnetAssociationTf(missing), LookupError);
}

TEST(TerraformWriterTest, FailedWriteNamesTheFileKeepsTheOldTextAndTheNextWriteCatchesUp) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  Document app = record("spoke1", "app", "rt-app");
  Document db = record("spoke1", "db", "rt-db");
  Document web = record("spoke1", "web", "rt-web");
  writer.createSubnetAssociationTf(app);
  const fs::path tf = writer.associationTfPath("spoke1");
  const std::string before = readFile(tf);
  // A folder in the place of the temporary file makes the write of the .tf fail.
  fs::path blocker = tf;
  // The writer's temporary file is the .tf path plus ".tmp." and the process id; a folder with
  // that name stops it from being written.
  blocker += ".tmp." + std::to_string(::getpid());
  fs::create_directories(blocker);
  try {
    writer.createSubnetAssociationTf(db);
    FAIL() << "expected a write failure";
  } catch (const std::runtime_error& e) {
    // The message must name the .tf file that could not be written.
    EXPECT_NE(std::string(e.what()).find("subnet_route_table_association.tf"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(tf), before);

  fs::remove(blocker);
  // db, whose .tf write failed, must appear together with web after the next successful write.
  writer.createSubnetAssociationTf(web);
  expectMatches(parseHcl(readFile(tf)), {app, db, web});
}

// The writer over a folder, counting the files it replaces.
class CountingWriter : public FileTerraformWriter {
 public:
  using FileTerraformWriter::FileTerraformWriter;
  // Counts successful calls of replaceFile, one per file written.
  int replaced = 0;
  // When set, every replacement throws as a full disk would, and nothing is counted.
  bool failing = false;

 protected:
  // Hook that FileTerraformWriter calls for each file it replaces; the throw comes before the
  // count and before any write.
  void replaceFile(const fs::path& path, std::string_view content) override {
    if (failing) throw std::runtime_error("cannot replace " + path.string() + ": No space left on device");
    ++replaced;
    FileTerraformWriter::replaceFile(path, content);
  }
};

// Held associations are written once per VNet however many come, and the files are those that writing
// each at once gives: same records, same order, replaced in place, earlier associations marked reverted.
TEST(TerraformWriterTest, HeldAssociationsAreWrittenOnceAsIfEachHadBeenWrittenAtOnce) {
  std::vector<Document> records;
  // Forty subnets on rt-a, so each rname is spoke1_sN_rt-a.
  for (int i = 0; i < 40; ++i) records.push_back(record("spoke1", "s" + std::to_string(i), "rt-a"));
  records.push_back(record("spoke1", "s7", "rt-b"));  // s7 moves on: its first association is forgotten
  // Copy of s3's record with the same rname, so it replaces s3 in place.
  Document again = records[3];
  again["route_table_id"] = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/x";
  records.push_back(again);  // the same name again: replaced in place
  records.push_back(record("spoke2", "app", "rt-a"));

  // oneByOne is written record by record, and its files are the reference for held.
  dm::testing::TempDir oneByOne, held;
  {
    CountingWriter writer(oneByOne.path());
    // Both folders start with an "old" association, so the treatment of earlier associations is
    // compared too.
    writer.createSubnetAssociationTf(record("spoke1", "old", "rt-a"));
    for (const auto& r : records) writer.createSubnetAssociationTf(r);
  }
  CountingWriter writer(held.path());
  writer.createSubnetAssociationTf(record("spoke1", "old", "rt-a"));
  // Resets the counter so only replacements made during the hold are counted.
  writer.replaced = 0;
  writer.holdAssociations("spoke1");
  for (const auto& r : records) writer.createSubnetAssociationTf(r);
  // spoke2's .json and .tf, written at once because only spoke1 is held.
  EXPECT_EQ(writer.replaced, 2) << "spoke2 is not held: written at once";
  // Until then the files say what they said before.
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke1"))), {record("spoke1", "old", "rt-a")});
  writer.writeHeldAssociations("spoke1");
  // Two more: spoke1's .json and .tf, however many of the 43 records were held.
  EXPECT_EQ(writer.replaced, 4) << "the records and the .tf of spoke1, once each";
  for (const auto& vnet : {"spoke1", "spoke2"}) {
    for (const auto& file : {"subnet_route_table_association.json", "subnet_route_table_association.tf"}) {
      // Byte equality of both files against the one-by-one folder.
      EXPECT_EQ(readFile(held.path() / vnet / file), readFile(oneByOne.path() / vnet / file)) << vnet << file;
    }
  }
  writer.writeHeldAssociations("spoke1");
  EXPECT_EQ(writer.replaced, 4) << "nothing held any more";
}

TEST(TerraformWriterTest, ACheckRefusesWhatTheWriterWouldAndChangesNothing) {
  dm::testing::TempDir out;
  CountingWriter writer(out.path());
  writer.createSubnetAssociationTf(record("spoke1", "app", "rt-app"));
  writer.holdAssociations("spoke1");
  // db is held, so it is in memory but not yet in the files.
  writer.createSubnetAssociationTf(record("spoke1", "db", "rt-db"));
  writer.replaced = 0;
  Document taken = record("spoke1", "web", "rt-db");
  // Reuses db's name, so the check must see held records as well as written ones.
  taken["rname"] = "spoke1_db_rt-db";  // db's, held but not yet written
  EXPECT_THROW(writer.checkSubnetAssociationTf(taken), ConfigError);
  Document unsafe = record("spoke1", "web", "rt-db");
  unsafe["rname"] = "has space";
  EXPECT_THROW(writer.checkSubnetAssociationTf(unsafe), ConfigError);
  // A valid check passes and adds nothing: web is not in the files written below.
  writer.checkSubnetAssociationTf(record("spoke1", "web", "rt-db"));
  writer.writeHeldAssociations("spoke1");
  // Only db's .json and .tf; the checks replaced no file.
  EXPECT_EQ(writer.replaced, 2);
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke1"))),
                {record("spoke1", "app", "rt-app"), record("spoke1", "db", "rt-db")});
}

TEST(TerraformWriterTest, HeldAssociationsThatCannotBeWrittenAreKeptForTheNextWrite) {
  dm::testing::TempDir out;
  CountingWriter writer(out.path());
  // Held before any record, so no file exists yet for spoke1.
  writer.holdAssociations("spoke1");
  writer.createSubnetAssociationTf(record("spoke1", "app", "rt-app"));
  writer.failing = true;
  EXPECT_THROW(writer.writeHeldAssociations("spoke1"), std::runtime_error);
  // The failed write created no .tf at all.
  EXPECT_FALSE(fs::exists(writer.associationTfPath("spoke1")));
  writer.failing = false;
  // The next write, made at once here, carries the still-held app along with db.
  writer.createSubnetAssociationTf(record("spoke1", "db", "rt-db"));
  expectMatches(parseHcl(readFile(writer.associationTfPath("spoke1"))),
                {record("spoke1", "app", "rt-app"), record("spoke1", "db", "rt-db")});
}

TEST(TerraformWriterTest, ABatchWritesOnceAndAlsoWhenLeftByAnError) {
  dm::testing::TempDir out;
  auto writer = std::make_shared<CountingWriter>(out.path());
  // Keeps the previously installed writer, put back at the end.
  auto previous = Terraform::setWriter(writer);
  {
    // Holds spoke1 for the life of the batch.
    AssociationBatch batch("spoke1");
    Terraform::createSubnetAssociationTf(record("spoke1", "app", "rt-app"));
    Terraform::createSubnetAssociationTf(record("spoke1", "db", "rt-db"));
    EXPECT_EQ(writer->replaced, 0);
    // write() sends the held records out, and the later destruction adds nothing.
    batch.write();
    EXPECT_EQ(writer->replaced, 2);
  }
  EXPECT_EQ(writer->replaced, 2) << "written already";
  try {
    // The exception leaves the scope, and the batch's destructor must still write the held web
    // record.
    AssociationBatch batch("spoke1");
    Terraform::createSubnetAssociationTf(record("spoke1", "web", "rt-app"));
    throw std::runtime_error("a subnet write failed");
  } catch (const std::runtime_error&) {
  }
  // Two more replacements, made by the destructor during unwinding.
  EXPECT_EQ(writer->replaced, 4);
  expectMatches(parseHcl(readFile(writer->associationTfPath("spoke1"))),
                {record("spoke1", "app", "rt-app"), record("spoke1", "db", "rt-db"),
                 record("spoke1", "web", "rt-app")});
  Terraform::setWriter(previous);
}

TEST(TerraformWriterTest, DiscoveryRecordIsReadAgainOnlyWhenTheFileChanged) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  const fs::path path = out.path() / "discovery.json";
  // discovery.json in the output folder is where readDiscoveryInfo reads.
  writeFile(path, R"({"rtbSubnetGwGroupInfos": {"a": 1}})");
  EXPECT_EQ(writer.readDiscoveryInfo()["rtbSubnetGwGroupInfos"]["a"], 1);

  // Same size, same modification time, same file: the earlier reading stands.
  struct stat st {};
  // Saves the times so they can be put back after the edit.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out);
    // The offset is the length of the text before the digit, so "1" is overwritten by "2" in place
    // and the size stays the same.
    f.seekp(static_cast<std::streamoff>(std::string(R"({"rtbSubnetGwGroupInfos": {"a": )").size()));
    f << "2";
  }
  // Restores the old access and modification times; size, time and inode now all match the cached
  // reading.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(writer.readDiscoveryInfo()["rtbSubnetGwGroupInfos"]["a"], 1);

  // A new modification time is a change.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(writer.readDiscoveryInfo()["rtbSubnetGwGroupInfos"]["a"], 2);

  // A replaced file (new identity) is a change even with the old size and time.
  fs::path replacement = out.path() / "next.json";
  writeFile(replacement, R"({"rtbSubnetGwGroupInfos": {"a": 3}})");
  // The new file gets the same size and time as the old one, so only its identity differs after
  // the rename.
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), later, 0), 0);
  fs::rename(replacement, path);
  EXPECT_EQ(writer.readDiscoveryInfo()["rtbSubnetGwGroupInfos"]["a"], 3);
}

TEST(TerraformWriterTest, MissingOrBrokenDiscoveryRecordNamesTheFile) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  const std::string path = (out.path() / "discovery.json").string();
  // nullptr stands for no file at all; the second case is text that is not JSON.
  for (const char* content : {static_cast<const char*>(nullptr), "{not json"}) {
    // The missing case comes first, so the file does not exist yet when it runs.
    if (content) writeFile(path, content);
    try {
      writer.readDiscoveryInfo();
      FAIL() << "expected an error";
    } catch (const ConfigError& e) {
      // The message must hold the full path of the discovery file.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// Fake that stores each call and writes no files.
class RecordingWriter : public TerraformWriter {
 public:
  void createSubnetAssociationTf(const Document& r) override { records.push_back(r); }
  // The second argument is ignored; only the VNet name is kept.
  void revertSubnetAssociations(const std::string& vnetName, const std::string&) override {
    reverted.push_back(vnetName);
  }
  Document readDiscoveryInfo() override { return Document{{"from", "fake"}}; }
  std::vector<Document> records;
  std::vector<std::string> reverted;
};

TEST(TerraformFacadeTest, CallsGoToTheInstalledWriter) {
  // Clears the installed writer and keeps the old one for the end.
  auto previous = Terraform::setWriter(nullptr);
  // With no writer installed, asking for one is a logic error.
  EXPECT_THROW(Terraform::writer(), std::logic_error);
  EXPECT_NO_THROW(AssociationBatch("v").write()) << "no writer, nothing held: a VNet with nothing to record";

  auto fake = std::make_shared<RecordingWriter>();
  Terraform::setWriter(fake);
  Terraform::createSubnetAssociationTf(record("v", "s", "t"));
  EXPECT_EQ(fake->records.size(), 1u);
  EXPECT_EQ(Terraform::readDiscoveryInfo()["from"], "fake");
  Terraform::revertSubnetAssociations("v", "/subscriptions/s/resourceGroups/rg/providers/x/v");
  EXPECT_EQ(fake->reverted, std::vector<std::string>{"v"});

  dm::testing::TempDir out;
  // Installs a file writer over out in place of the fake, so the next call writes a file and the
  // fake sees nothing.
  Terraform::setOutputFolder(out.path());
  Terraform::createSubnetAssociationTf(record("v", "s", "t"));
  EXPECT_TRUE(fs::exists(out.path() / "v" / "subnet_route_table_association.tf"));
  EXPECT_EQ(fake->records.size(), 1u);
  // Puts back the writer that was installed before this test.
  Terraform::setWriter(previous);
}

}  // namespace
}  // namespace dm::arm::terraform

namespace dm::testing {
namespace {

// The structure checks above are only as good as the reader: it must refuse what Terraform refuses.
TEST(HclSubsetTest, RefusesMalformedText) {
  const std::vector<std::string> cases = {
      "resource \"a\" \"b\" {\n  x = y\n",                // unclosed block
      "resource \"a\" \"b\" {\n  x = \"open\n}\n",        // unterminated string
      "resource \"a\" \"b\" {\n  x = \"${var.y}\"\n}\n",  // interpolation
      "resource \"a\" \"b\" {\n  x = y z\n}\n",           // two values
      "resource \"a\" \"b\" {\n  x = y\n  x = z\n}\n",    // attribute twice
      "x = y\n",                                          // attribute at top level
      "}\n",                                              // stray brace
      "resource \"a\" \"b\" {\n  x = m[\"k\".id\n}\n",    // unclosed index
  };
  // Each malformed text must throw, so the tests above cannot pass on text Terraform would reject.
  for (const auto& text : cases) EXPECT_THROW(parseHcl(text), std::runtime_error) << text;
  // The comment line is skipped, and the escaped $${ reads back as a plain ${.
  EXPECT_EQ(parseHcl("# c\nimport {\n  id = \"a$${b}\"\n}\n")[0].attr("id").value, "a${b}");
}

}  // namespace
}  // namespace dm::testing
