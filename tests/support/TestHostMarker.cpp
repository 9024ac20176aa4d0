// Linked into every test executable: marks the process as a unit-test host, so
// settings and application-support files are private to the run.
#include <cstdlib>

#include "Platform/TestHost/TestHost.h"

namespace {
struct TestHostMarker {
    TestHostMarker() {
        tarvello::registerTestHostMarker();
        // A test host is recognised by its configuration variable as well.
        ::setenv("XCTestConfigurationFilePath", "tarvello-tests", 0);
    }
} marker;
}  // namespace
