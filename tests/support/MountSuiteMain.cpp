// The main of the mount suites that run as one process (one server, shared mounts), so CTest sees
// one test: when every test was skipped (no FUSE, no Secret Service, no server here) the process
// says so with CTest's skip status (SKIP_RETURN_CODE 77) instead of passing. A failure is still a
// failure.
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
