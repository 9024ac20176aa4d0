/*
 * Decodes the text to scalars, keeps those that unicode::isAlphanumeric accepts and encodes them
 * back to UTF-8.
 */
#include "Platform/Text/AlphanumericScalars.h"

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

std::string alphanumericScalars(std::string_view text) {
    std::u32string kept;
    for (char32_t c : unicode::scalars(text))
        if (unicode::isAlphanumeric(c)) kept.push_back(c);
    return unicode::utf8(kept);
}

}  // namespace tarvello
