// Linked into every test executable: marks the process as a unit-test host, so
// settings and application-support files are private to the run, and points
// every per-user location into the build tree before any test runs. The
// environment is set here rather than by ctest so a test binary started by hand
// or by another test behaves the same.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/TestHost/TestHost.h"
#include "support/RemoveFolder.h"

// A trapped undefined behaviour is reported with its stack (handle_sigill).
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0:handle_sigill=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// OpenSSL keeps an error state per thread and frees it when the thread ends;
// a thread still running when the process exits leaves it behind. libx265
// keeps one block of its own for the life of the process.
// Qt's font engine caches of the main thread stay until after the leak check
// once a window was drawn. glibc keeps the locale path (LOCPATH) a locale was
// loaded from for the life of the process: its frame reads "__argz_add_sep"
// with the C library's debugging symbols installed and "argz_add_sep" without
// them, and a pattern matches wherever it stands in a name.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CRYPTO_zalloc\nleak:x265_malloc\nleak:libQt6Gui.so\nleak:libfontconfig.so\nleak:argz_add_sep\n";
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

// Test programs run side by side: each gets a home of its own below the build
// tree's test-home, so that what one writes to its standard settings, data or
// caches no other reads. The folder is held by a lock for the program's life;
// one whose lock is free was left by a program that ended without removing it.
// The temporary folder stays shared (all in it is named uniquely): the sockets
// made there must keep within the length of a socket's path.
constexpr const char* ownHomePrefix = "run-";

void removeLeftHomes(const std::filesystem::path& homes) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(homes, error)) {
        if (!entry.path().filename().string().starts_with(ownHomePrefix)) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat info {};
        // A home made a moment ago may not be locked yet.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_ctime < std::time(nullptr) - 60)
            tarvello::testing::removeFolder(entry.path());
        ::close(fd);
    }
}

struct TestHostMarker {
    TestHostMarker() {
        tarvello::registerTestHostMarker();
        // A test host is recognised by its configuration variable as well.
        ::setenv("XCTestConfigurationFilePath", "tarvello-tests", 0);
        // A test process started by another test keeps the places its parent chose.
        const bool inherited = std::getenv(locationsSet) != nullptr;
        const std::filesystem::path homes = buildTree() / "test-home";
        std::string home = homes.string();
        if (!inherited) {
            std::error_code ignored;
            std::filesystem::create_directories(homes, ignored);
            removeLeftHomes(homes);
            std::string name = (homes / ownHomePrefix).string() + "XXXXXX";
            if (::mkdtemp(name.data())) {
                lock = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
                    home = name;
                    owner = ::getpid();
                    ownHome = name;
                }
            }
        }
        for (const char* sub : {"config", "data", "cache"}) {
            std::error_code ignored;
            std::filesystem::create_directories(home + "/" + sub, ignored);
        }
        std::error_code ignored;
        std::filesystem::create_directories(homes / "tmp", ignored);
        const int replace = inherited ? 0 : 1;
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), replace);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), replace);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), replace);
        ::setenv(locationsSet, "1", 1);
        // Buffers handed to the codec library end at a guard page here and in
        // every process a test starts, the program among them.
        ::setenv("TARVELLO_GUARD_LIBRARY_BUFFERS", "1", 0);
        // A test may point TMPDIR elsewhere for its children; never at the user's.
        ::setenv("TMPDIR", (homes / "tmp").c_str(), 0);
        ::setenv("TARVELLO_TEST_BUILD_DIR", buildTree().c_str(), 0);
        ::setenv("TARVELLO_SOURCE_ROOT", sourceTree().c_str(), 0);
        // Text is drawn and measured with the fonts of fonts.conf alone: the
        // faces a machine adds would change pictures, widths and what is read back.
        ::setenv("FONTCONFIG_FILE", (sourceTree() / "tests" / "support" / "fonts.conf").c_str(), 1);
    }
    ~TestHostMarker() {
        // A forked child that exits leaves its parent's home alone; the lock
        // goes with the process.
        if (owner == 0 || owner != ::getpid()) return;
        tarvello::testing::removeFolder(ownHome);
    }
    int lock = -1;
    pid_t owner = 0;
    std::filesystem::path ownHome;
} marker;
}  // namespace
