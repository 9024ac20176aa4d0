// Linked into every test executable: marks the process as a unit-test host, so
// settings and application-support files are private to the run, and points
// every per-user location into the build tree before any test runs. The
// environment is set here rather than by ctest so a test binary started by hand
// or by another test behaves the same.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "Platform/TestHost/TestHost.h"

// A trapped undefined behaviour is reported with its stack (handle_sigill).
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0:handle_sigill=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// OpenSSL keeps an error state per thread and frees it when the thread ends;
// a thread still running when the process exits leaves it behind. libx265
// keeps one block of its own for the life of the process.
// Qt's font engine caches of the main thread stay until after the leak check
// once a window was drawn.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CRYPTO_zalloc\nleak:x265_malloc\nleak:libQt6Gui.so\nleak:libfontconfig.so\n";
}

namespace {
constexpr const char* locationsSet = "TARVELLO_TEST_LOCATIONS_SET";

// Test programs are built into the build tree's bin/, beside its share/tarvello
// (a link to the source tree's Resources). Both places are found at run time:
// compiled in, they would tie the cached object to one clone's folder.
std::filesystem::path buildTree() { return tarvello::Bundle::rootDirectory(); }

std::filesystem::path sourceTree() {
    std::error_code error;
    const auto resources = std::filesystem::canonical(tarvello::Bundle::resourceDirectory(), error);
    return error ? buildTree().parent_path() : resources.parent_path();
}

struct TestHostMarker {
    TestHostMarker() {
        tarvello::registerTestHostMarker();
        // A test host is recognised by its configuration variable as well.
        ::setenv("XCTestConfigurationFilePath", "tarvello-tests", 0);
        const std::string home = (buildTree() / "test-home").string();
        for (const char* sub : {"config", "data", "cache", "tmp"}) {
            std::error_code ignored;
            std::filesystem::create_directories(home + "/" + sub, ignored);
        }
        // A test process started by another test keeps the places its parent chose.
        const int replace = std::getenv(locationsSet) ? 0 : 1;
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), replace);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), replace);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), replace);
        ::setenv(locationsSet, "1", 1);
        // Buffers handed to the codec library end at a guard page here and in
        // every process a test starts, the program among them.
        ::setenv("TARVELLO_GUARD_LIBRARY_BUFFERS", "1", 0);
        // A test may point TMPDIR elsewhere for its children; never at the user's.
        ::setenv("TMPDIR", (home + "/tmp").c_str(), 0);
        ::setenv("TARVELLO_TEST_BUILD_DIR", buildTree().c_str(), 0);
        ::setenv("TARVELLO_SOURCE_ROOT", sourceTree().c_str(), 0);
        // Text is drawn and measured with the fonts of fonts.conf alone: the
        // faces a machine adds would change pictures, widths and what is read back.
        ::setenv("FONTCONFIG_FILE", (sourceTree() / "tests" / "support" / "fonts.conf").c_str(), 1);
    }
} marker;
}  // namespace
