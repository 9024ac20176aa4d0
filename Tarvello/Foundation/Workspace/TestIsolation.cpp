#include "Tarvello/Foundation/Workspace/TestIsolation.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/UserFolders.h"
#include "Platform/TestHost/TestHost.h"

extern char** environ;

namespace tarvello {
namespace fs = std::filesystem;

Environment currentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

bool isRunningAsTestHost(const Environment& environment, bool xcTestCaseLoaded) {
    auto has = [&](const char* name) { return environment.count(name) > 0; };
    if (auto it = environment.find("XCTestBundlePath"); it != environment.end()) {
        std::string path = it->second;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string last = fs::path(path).filename().string();
        if (last == "TarvelloTests.xctest") return true;
        if (last.size() >= 7 && last.compare(last.size() - 7, 7, ".xctest") == 0) return false;
    }
    if (auto it = environment.find("XCInjectBundleInto"); it != environment.end() && !it->second.empty()) {
        return has("XCTestConfigurationFilePath");
    }
    auto uiTest = environment.find("TARVELLO_UITEST");
    bool isUITest = uiTest != environment.end() && uiTest->second == "1";
    return xcTestCaseLoaded && has("XCTestConfigurationFilePath") && !isUITest;
}

bool currentProcessIsTestHost() {
    // Asked per tile text and per path: read the four names it looks at, not a copy of the whole environment.
    Environment env;
    for (const char* name : {"XCTestBundlePath", "XCInjectBundleInto", "XCTestConfigurationFilePath", "TARVELLO_UITEST"})
        if (const char* value = std::getenv(name)) env.emplace(name, value);
    return isRunningAsTestHost(env, testHostMarkerPresent());
}

fs::path TarvelloAuditIsolation::temporaryDirectory() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && fs::path(tmp).is_absolute()) {
        std::error_code ec;
        if (fs::is_directory(tmp, ec)) return fs::path(tmp);
    }
    // Never a shared folder: another user could pre-create what we make in it.
    fs::path own = fs::path("/var/tmp") / ("tarvello-" + std::to_string(::geteuid()));
    try {
        ensurePrivateDirectory(own);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Tarvello: no private temporary folder (" + own.string() + "): " + e.what());
    }
    return own;
}

namespace TarvelloTestEnvironment {

const std::string& runIdentifier() {
    static const std::string id = makeUUIDString();
    return id;
}

const std::string& testSuiteName() {
    static const std::string name = "de.morvane.Tarvello.tests." + runIdentifier();
    return name;
}

const fs::path& testDirectory() {
    static const fs::path dir = [] {
        fs::path d = TarvelloAuditIsolation::temporaryDirectory() / ("TarvelloTests-" + runIdentifier());
        std::error_code ec;
        fs::create_directories(d, ec);
        if (ec || ::chmod(d.c_str(), 0700) != 0)
            throw std::runtime_error("Tarvello: cannot create the test folder " + d.string());
        return d;
    }();
    return dir;
}

std::shared_ptr<Defaults> defaults() {
    if (currentProcessIsTestHost()) {
        // Held for the whole process, so the suite is opened once.
        static const std::shared_ptr<Defaults> holder = Defaults::suite(testSuiteName());
        return holder;
    }
    static const std::shared_ptr<Defaults> standard = Defaults::standard();
    return standard;
}

fs::path applicationSupportDirectory() {
    if (currentProcessIsTestHost()) return testDirectory();
    const auto base = dataHomeFolder();
    if (!base) throw std::runtime_error("Tarvello: no folder for application data (no home folder)");
    return *base / "Tarvello";
}

}  // namespace TarvelloTestEnvironment
}  // namespace tarvello
