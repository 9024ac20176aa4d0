// In the sanitizer tree undefined behaviour traps instead of calling the UBSan
// runtime: it must still end the program, with a report naming the line.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
namespace {
int overflowingSum(int a, int b) { return a + b; }
}  // namespace
#endif

TEST(SanitizerTrap, UndefinedBehaviourEndsTheProgramNamingItsLine) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitizer build checks undefined behaviour";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile int largest = INT_MAX;
    EXPECT_DEATH(std::printf("%d\n", overflowingSum(largest, 1)),
                 "(AddressSanitizer: ILL|signed integer overflow).*SanitizerTrapTest\\.cpp:[0-9]+");
#endif
}
