#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tarvello {

// One argument of a localized text: its format specifier decides how it is shown.
using FormatArgument = std::variant<std::string, std::int64_t, double>;

// Base of every error the system shows to a user. Each error enumeration becomes
// one subclass that adds its case; the text comes from the string tables.
class LocalizedError : public std::runtime_error {
public:
    // A key of the string tables, with the arguments its text formats.
    explicit LocalizedError(std::string localizationKey, std::vector<FormatArgument> arguments = {});

    const std::string& localizationKey() const { return key_; }
    const std::vector<FormatArgument>& arguments() const { return arguments_; }

    // The text in the current language (what() is the same text, fixed when thrown).
    virtual std::string localizedDescription() const;

protected:
    // For errors that carry their own text (no key): the text is shown as it is.
    struct OwnText {};
    LocalizedError(OwnText, std::string text);

private:
    std::string key_;
    std::vector<FormatArgument> arguments_;
    std::string ownText_;
    bool hasOwnText_ = false;
};

}  // namespace tarvello
