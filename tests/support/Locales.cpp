/*
 * Finds a German or Turkish locale for tests and switches the process to it and back. A locale the
 * system already loads is used as it stands; otherwise localedef makes one under the build tree,
 * and the result carries the LOCPATH that leads to it. ScopedProcessLocale puts that environment
 * in place before it changes the locale, and restores both when it goes.
 */
#include "support/Locales.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <locale.h>
#include <stdlib.h>

#include "support/MediaFixtures.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;

bool loads(const char* name) {
    const locale_t locale = newlocale(LC_ALL_MASK, name, locale_t(0));
    if (!locale) return false;
    freelocale(locale);
    return true;
}

// Compiled beside the other test homes, once for all test programs: each
// writes a folder of its own and renames it into place.
std::optional<fs::path> compiledLocales(const std::string& source, const std::string& name) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    if (!build) return std::nullopt;
    const fs::path folder = fs::path(build) / "test-home" / "locales";
    const fs::path made = folder / name;
    std::error_code ec;
    // LC_NUMERIC serves as the mark of a finished locale, so a later program skips the compile.
    if (fs::exists(made / "LC_NUMERIC", ec)) return folder;
    fs::create_directories(folder, ec);
    std::string scratch = (folder / "making-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) return std::nullopt;
    const fs::path output = fs::path(scratch) / name;
    // -c: written also where the sources give warnings.
    runTool({"/usr/bin/localedef", "-c", "-i", source, "-f", "UTF-8", output.string()}, std::chrono::seconds(120));
    // If another program renamed its copy first, this rename fails on the full folder; the check
    // below then accepts that copy.
    if (fs::exists(output / "LC_NUMERIC", ec)) fs::rename(output, made, ec);
    fs::remove_all(scratch, ec);
    if (!fs::exists(made / "LC_NUMERIC", ec)) return std::nullopt;
    return folder;
}

// The locale of these sources in UTF-8: the system's, else one made for the tests.
std::optional<CommaLocale> localeOf(const std::string& source) {
    const std::string name = source + ".UTF-8";
    if (loads(name.c_str())) return CommaLocale{name, {}};
    if (const auto folder = compiledLocales(source, name)) return CommaLocale{name, {{"LOCPATH", folder->string()}}};
    return std::nullopt;
}

}  // namespace

std::optional<CommaLocale> germanLocale() {
    // Being static, the search runs once in a process, and a failed search is remembered too.
    static const std::optional<CommaLocale> found = localeOf("de_DE");
    return found;
}

std::optional<CommaLocale> turkishLocale() {
    static const std::optional<CommaLocale> found = localeOf("tr_TR");
    return found;
}

ScopedProcessLocale::ScopedProcessLocale(const std::string& name, const std::map<std::string, std::string>& environment) {
    if (const char* path = std::getenv("LOCPATH")) previousLocalePath_ = path;
    // A null name only asks. The answer is copied, since a later setlocale may overwrite it.
    previous_ = std::setlocale(LC_ALL, nullptr);
    // LOCPATH has to be set first, because setlocale reads it while looking for the name.
    for (const auto& [variable, value] : environment) ::setenv(variable.c_str(), value.c_str(), 1);
    active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

std::string ScopedProcessLocale::decimalPoint() { return std::localeconv()->decimal_point; }

ScopedProcessLocale::~ScopedProcessLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    if (previousLocalePath_) ::setenv("LOCPATH", previousLocalePath_->c_str(), 1);
    else ::unsetenv("LOCPATH");
}

}  // namespace tarvello::testing
