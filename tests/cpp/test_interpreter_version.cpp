/*
 * Checks which interpreter version texts count as the same minor release as "3.11".
 */
#include "module/interpreter_version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velorin {
namespace {

struct VersionCase {
  const char* id;
  const char* runtime;
  bool accepted;
};

class InterpreterVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterVersion, AcceptsOnlyTheCompiledMinorRelease) {
  EXPECT_EQ(interpreter_version_matches(GetParam().runtime, "3.11"), GetParam().accepted);
}

// Text after the minor number is ignored, but the number must end there: "3.110" begins with
// "3.11" and is still refused, so a plain prefix comparison would not do. "3.1" fails the other
// way, being only the start of the compiled text.
INSTANTIATE_TEST_SUITE_P(
    Texts, InterpreterVersion,
    ::testing::Values(VersionCase{"bare", "3.11", true},
                      VersionCase{"patch_plus", "3.11.9+ (main, Jan 1 2026) [GCC 12.2.0]", true},
                      VersionCase{"patch", "3.11.7 (main, Dec 1 2023)", true},
                      VersionCase{"shorter", "3.1", false},
                      VersionCase{"older_minor", "3.1.0", false},
                      VersionCase{"longer_minor", "3.110", false},
                      VersionCase{"newer_minor", "3.12.0", false},
                      VersionCase{"empty", "", false},
                      VersionCase{"other_major", "2.11.0", false}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace velorin
