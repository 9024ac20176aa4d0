/*
 * Formats what() once, at construction; localizedDescription() looks a key up again at every call,
 * so it follows a later change of language.
 */
#include "Platform/Errors/LocalizedError.h"

#include "Platform/Localization/Localization.h"

namespace tarvello {

// The base is initialized before the members, so the text is formatted before key and arguments
// are moved away.
LocalizedError::LocalizedError(std::string localizationKey, std::vector<FormatArgument> arguments)
    : std::runtime_error(localizedFormat(localizationKey, arguments)),
      key_(std::move(localizationKey)),
      arguments_(std::move(arguments)) {}

LocalizedError::LocalizedError(OwnText, std::string text)
    : std::runtime_error(text), ownText_(std::move(text)), hasOwnText_(true) {}

std::string LocalizedError::localizedDescription() const {
    if (hasOwnText_) return ownText_;
    return localizedFormat(key_, arguments_);
}

}  // namespace tarvello
