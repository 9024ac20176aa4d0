// The main of every test executable: runs a role when one is named (see
// TestRoles.h), the tests otherwise.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sched.h>
#include <sys/mount.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include "Platform/System/BackgroundThreads.h"
#include "Platform/System/LibraryThreads.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "support/AAFSamples.h"
#include "support/TestRoles.h"

namespace {

// Where CI runs (CI=true) the shared folders are beside the checkout: a case
// that skipped while one of them was not found failed to check what it claims.
int failSkipsForMissingSharedParts(int result) {
    const char* ci = std::getenv("CI");
    if (!ci || std::strcmp(ci, "true") != 0) return result;
    const auto missing = tarvello::testing::missingSharedParts();
    const auto& run = *::testing::UnitTest::GetInstance();
    if (missing.empty() || run.skipped_test_count() == 0) return result;
    std::cerr << "[  FAILED  ] cases skipped where CI needs them to run; not found:";
    for (const auto& part : missing) std::cerr << ' ' << part;
    std::cerr << '\n';
    for (int s = 0; s < run.total_test_suite_count(); ++s) {
        const auto& suite = *run.GetTestSuite(s);
        for (int c = 0; c < suite.total_test_count(); ++c) {
            const auto& info = *suite.GetTestInfo(c);
            if (info.result() && info.result()->Skipped())
                std::cerr << "[  FAILED  ] " << suite.name() << '.' << info.name() << " skipped\n";
        }
    }
    return 1;
}

// The scratch volumes tests mount (full, read-only) belong to a mount
// namespace of the test program's own, so that a program killed at its
// time-out leaves none mounted on the machine. The roles and programs a test
// starts share it. Without the right to mount, nothing changes: those tests skip.
void keepMountsToThisProgram() {
    if (::unshare(CLONE_NEWNS) != 0) return;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // The recognizer's and the linear algebra's threads bounded as the program
    // bounds its own; ctest starts the programs bounded already.
    tarvello::boundLibraryThreads();
    if (auto role = tarvello::testing::requestedRole(argc, argv)) {
        const int status = tarvello::testing::runRole(*role);
        tarvello::BackgroundThreads::waitForAll();
        return status;
    }
    keepMountsToThisProgram();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = failSkipsForMissingSharedParts(RUN_ALL_TESTS());
    // Background work a test left running (a list's loudness measurement, say)
    // ends before the process's static data is torn down under it.
    if (QCoreApplication::instance()) {
        tarvello::WorkPools::waitForDone();
        QThreadPool::globalInstance()->waitForDone();
    }
    tarvello::BackgroundThreads::waitForAll();
    // ctest runs cases in groups (cmake/TestGroups.cmake) and reports a group
    // as skipped when this code comes back: every case of it skipped, none failed.
    const auto& run = *::testing::UnitTest::GetInstance();
    if (const char* code = std::getenv("TARVELLO_TEST_ALL_SKIPPED_CODE");
        code && result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return std::atoi(code);
    return result;
}
