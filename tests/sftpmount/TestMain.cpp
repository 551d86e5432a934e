// The suites share one process, so CTest sees one test: when every test was skipped (no FUSE, no
// Secret Service, no OpenSSH server here) the process says so with CTest's skip status instead of
// passing. A failure is still a failure.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    const auto& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) return kAllSkipped;
    return result;
}
