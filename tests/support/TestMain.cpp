// The main of every test executable: runs a role when one is named (see
// TestRoles.h), the tests otherwise.
#include <gtest/gtest.h>

#include "support/TestRoles.h"

int main(int argc, char** argv) {
    if (auto role = tarvello::testing::requestedRole(argc, argv)) return tarvello::testing::runRole(*role);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
