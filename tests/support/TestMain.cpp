// The main of every test executable: runs a role when one is named (see
// TestRoles.h), the tests otherwise.
#include <cstdlib>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include "support/TestRoles.h"

int main(int argc, char** argv) {
    if (auto role = tarvello::testing::requestedRole(argc, argv)) return tarvello::testing::runRole(*role);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Background work a test left running (a list's loudness measurement, say)
    // ends before the process's static data is torn down under it.
    if (QCoreApplication::instance()) QThreadPool::globalInstance()->waitForDone();
    // ctest runs cases in groups (cmake/TestGroups.cmake) and reports a group
    // as skipped when this code comes back: every case of it skipped, none failed.
    const auto& run = *::testing::UnitTest::GetInstance();
    if (const char* code = std::getenv("TARVELLO_TEST_ALL_SKIPPED_CODE");
        code && result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return std::atoi(code);
    return result;
}
