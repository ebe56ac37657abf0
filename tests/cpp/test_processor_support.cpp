/*
 * Checks how the import decides that a processor is unsuitable and what it then tells the user.
 * Made-up feature sets go through missing_instructions and the message format, and a last test
 * asks about the real processor.
 */
#include "module/processor_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velorin {
namespace {

struct FeatureCase {
  // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
  const char* id;
  ProcessorFeatures features;
  const char* missing;  // nullptr: the import goes ahead
};

class ProcessorSupport : public ::testing::TestWithParam<FeatureCase> {};

// The processors of the test machines all have both; the decision and the
// message are checked here for every combination instead.
TEST_P(ProcessorSupport, NamesTheMissingInstructionsAndTheBuildFlags) {
  const char* missing = missing_instructions(GetParam().features);
  if (GetParam().missing == nullptr) {
    EXPECT_EQ(missing, nullptr);
    return;
  }
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(missing, GetParam().missing);
  char message[512];
  std::snprintf(message, sizeof message, kUnsupportedProcessor, missing);
  const std::string text = message;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("velorin cannot run on this processor: it lacks the " +
                           std::string(GetParam().missing) + " instructions",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("-mavx2 -mfma"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Features, ProcessorSupport,
    ::testing::Values(FeatureCase{"both", {true, true}, nullptr},
                      FeatureCase{"no_avx2", {false, true}, "AVX2"},
                      FeatureCase{"no_fma", {true, false}, "FMA"},
                      FeatureCase{"neither", {false, false}, "AVX2 and FMA"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(ProcessorSupport, TheTestMachineRunsThisBuild) {
  // Depends on the host: it fails on a machine lacking either instruction set.
  EXPECT_EQ(missing_instructions(running_processor()), nullptr);
}

}  // namespace
}  // namespace velorin
