// Input that must be refused before it is built into a node graph: endless or exploding aliases, deep
// nesting, huge inputs, several documents, bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dm/arm/core/config.hpp"

namespace dm::arm::core::config {
namespace {

namespace fs = std::filesystem;

std::string messageOf(const std::string& yaml) {
  try {
    load_from_string(yaml, "in.yaml");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(loaded without error)";
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Nine levels of nine aliases each: 9^9 (387 million) values once the aliases are expanded.
std::string aliasBomb() {
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  const std::string names = "abcdefghi";
  for (std::size_t level = 1; level < names.size(); ++level) {
    const std::string alias = std::string("*") + names[level - 1];
    text +=
        std::string(1, names[level]) + ": &" + names[level] + " [" + repeated(alias + ",", 8) + alias + "]\n";
  }
  return text;
}

TEST(InputLimitsTest, InputThatWouldExplodeOrNeverEndIsRefusedWithItsPosition) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"alias inside its own anchor", "a: &x [*x]",
       "in.yaml:1:8: an alias inside the node its anchor names would repeat that node without end"},
      {"alias inside its own map", "a: &m\n  b: *m\n",
       "in.yaml:2:6: an alias inside the node its anchor names would repeat that node without end"},
      {"alias bomb", aliasBomb(),
       "in.yaml:6:26: the input holds more than 500000 values (aliases counted as copies of what they name)"},
      {"two million values", "x: [" + repeated("1,", 2000000) + "1]\n",
       "in.yaml:1:999999: the input holds more than 500000 values (aliases counted as copies of what they "
       "name)"},
      {"deep nesting", "x: " + repeated("[", 100) + repeated("]", 100) + "\n",
       "in.yaml:1:67: lists and maps nest deeper than 64 levels (aliases counted as copies)"},
      {"deep through aliases",
       "a: &a " + repeated("[", 40) + repeated("]", 40) + "\nb: " + repeated("[", 30) + "*a" +
           repeated("]", 30) + "\n",
       "in.yaml:2:34: lists and maps nest deeper than 64 levels (aliases counted as copies)"},
      {"undefined alias", "a: *nowhere\n", "in.yaml:1:4: invalid YAML: the referenced anchor is not defined"},
      {"second document", "label: ACCOUNTS\n---\nlabel: PRESTAGE\n",
       "in.yaml:2:1: a second YAML document begins here; the input must be one document (no '---' after the "
       "first)"},
      {"empty second document", "label: ACCOUNTS\n---\n",
       "in.yaml:2:1: a second YAML document begins here; the input must be one document (no '---' after the "
       "first)"},
      {"Latin-1 byte in a key", "label: ACCOUNTS\ncaf\xe9: 1\n",
       "in.yaml:2:4: the input is not UTF-8 text (byte 0xE9); save it as UTF-8"},
      {"broken sequence in a value", "log_output: \"ok \xc3\x28\"\n",
       "in.yaml:1:17: the input is not UTF-8 text (byte 0xC3); save it as UTF-8"},
      {"encoded surrogate", "log_output: \xed\xa0\x80\n",
       "in.yaml:1:13: the input is not UTF-8 text (byte 0xED); save it as UTF-8"},
      // Valid UTF-8 bytes that the parser takes for UTF-16 (big-endian), where D8 80 is a lone surrogate.
      {"taken for UTF-16 with a lone surrogate", std::string("\0a\0:\0 \xd8\x80\0\n", 10),
       "in.yaml:1:4: this text decodes to bytes that are not UTF-8"},
      {"larger than 8 MiB", "log_output: " + std::string(100u << 20, 'x') + "\n",
       "in.yaml: the input is larger than 8388608 bytes, the most an input document may have"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.yaml), c.message) << c.name;
}

TEST(InputLimitsTest, OrdinaryAliasesUtf8AndOneExplicitDocumentStillLoad) {
  const Config config = load_from_string(
      "---\nswitch_traffic:\n  transit_peerings:\n    a: &shared {peering: \"hub-\xc3\xa9t\xc3\xa9\"}\n"
      "    b: *shared\n...\n",
      "in.yaml");
  const Document& peerings = config.document()["switch_traffic"]["transit_peerings"];
  EXPECT_EQ(peerings["b"], peerings["a"]);
  EXPECT_EQ(peerings["b"]["peering"], "hub-\xc3\xa9t\xc3\xa9");
}

TEST(InputLimitsTest, LongValuesAreCutInMessages) {
  const std::string big(1000000, 'y');
  const std::string message = messageOf("config:\n  configure_gw_name: " + big + "\n");
  EXPECT_EQ(message, "in.yaml:2:22: config.configure_gw_name: expected a boolean, got '" +
                         std::string(80, 'y') + "... (1000000 bytes)'");
  const std::string key(5000, 'k');
  const std::string quoted =
      messageOf("config:\n  " + key + ": {a: 1}\n  configure_gw_name: '" + big + "'\n");
  EXPECT_LT(quoted.size(), 300u) << quoted.substr(0, 300);
  EXPECT_EQ(messageOf("switch_traffic:\n  transit_peerings:\n    v: " + std::string(500, '9') + "\n"),
            "in.yaml:3:8: switch_traffic.transit_peerings.v: integer out of range: '" + std::string(80, '9') +
                "... (500 bytes)'");
}

TEST(InputLimitsTest, AFileLargerThanTheLimitIsRefusedWithoutReadingItWhole) {
  const auto dir = fs::temp_directory_path() / ("dm_input_limits_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = dir / "huge.yaml";
  {
    std::ofstream out(file, std::ios::binary);
    out << "log_output: ";
    out << std::string(9u << 20, 'x');
  }
  try {
    load_from_yaml(file);
    ADD_FAILURE() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        file.string() + ": the input is larger than 8388608 bytes, the most an input document may have");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dm::arm::core::config
