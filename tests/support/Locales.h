#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarvello::testing {

// A locale whose numbers take a decimal comma: German, as a user in Germany
// runs the program. Many machines have no such locale generated; it is then
// made once for the build tree's tests from the system's locale sources
// (localedef, Debian's "locales"). The environment holds what a process needs
// to find it (LOCPATH); none when it cannot be had.
struct CommaLocale {
    std::string name;
    std::map<std::string, std::string> environment;
};
std::optional<CommaLocale> germanLocale();
// Turkish, made the same way: its "I" lower-cases to a dotless "ı", so a
// fold that follows LC_CTYPE leaves "I" as it is.
std::optional<CommaLocale> turkishLocale();

// Switches the whole process to a locale (LC_ALL) and back when it goes; for
// cases that run the program's code as the windows leave it, under the
// environment's locale.
class ScopedProcessLocale {
public:
    explicit ScopedProcessLocale(const std::string& name, const std::map<std::string, std::string>& environment = {});
    explicit ScopedProcessLocale(const CommaLocale& locale) : ScopedProcessLocale(locale.name, locale.environment) {}
    ~ScopedProcessLocale();
    ScopedProcessLocale(const ScopedProcessLocale&) = delete;
    ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;
    // Whether the locale took.
    bool active() const { return active_; }
    // What printf writes before a fraction in it: "," under German.
    static std::string decimalPoint();

private:
    std::string previous_;
    std::optional<std::string> previousLocalePath_;
    bool active_ = false;
};

}  // namespace tarvello::testing
