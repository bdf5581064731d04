// Every input of the fuzz targets' seed corpus (the crashes found so far among them) replayed through the
// targets' own entry points in the ordinary test run, so a regression shows without clang or a fuzzing run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The targets are compiled here under names of their own: each defines the one entry point libFuzzer calls.
#define LLVMFuzzerTestOneInput fuzzYamlInput
#include "../../../fuzz/yaml_input_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzzArmReply
#include "../../../fuzz/arm_reply_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

namespace fs = std::filesystem;

void replay(const std::string& target, int (*entry)(const std::uint8_t*, std::size_t)) {
  const fs::path corpus = fs::path(DM_SOURCE_DIR) / "fuzz" / "corpus" / target;
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  bool any = false;
  for (const auto& file : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    any = true;
  }
  EXPECT_TRUE(any) << "no seed input in " << corpus;
}

TEST(FuzzCorpusReplay, YamlInputSeedsLoadOrAreRefused) { replay("yaml_input", fuzzYamlInput); }

TEST(FuzzCorpusReplay, ArmReplySeedsAreReadOrRefused) { replay("arm_reply", fuzzArmReply); }

}  // namespace
