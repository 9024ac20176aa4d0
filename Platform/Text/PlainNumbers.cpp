/*
 * Formats and reads numbers under the C locale without touching the process-wide one. The printf
 * functions end in plainVsnprintf, which, like plainSscanf, switches the calling thread's locale
 * for one call and then restores it. Parsing a double needs no switch, since strtod_l takes the
 * locale as an argument. They share one C locale, created on first use and kept until the process
 * ends.
 */
#include "Platform/Text/PlainNumbers.h"

#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tarvello {
namespace {

// Null when newlocale fails; callers then carry on under whatever locale is current.
locale_t plainLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// The calling thread formats in the C locale while it lives.
class PlainNumbersScope {
public:
    // uselocale returns the locale it replaces, so a null previous_ means no switch took place and
    // the destructor has nothing to restore.
    PlainNumbersScope() : previous_(plainLocale() ? uselocale(plainLocale()) : locale_t(0)) {}
    ~PlainNumbersScope() {
        if (previous_) uselocale(previous_);
    }
    PlainNumbersScope(const PlainNumbersScope&) = delete;
    PlainNumbersScope& operator=(const PlainNumbersScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace

int plainVsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments) {
    const PlainNumbersScope plain;
    return std::vsnprintf(buffer, size, format, arguments);
}

int plainSnprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = plainVsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return written;
}

std::string plainVprintf(const char* format, va_list arguments) {
    va_list counted;
    // A va_list can be walked just once: the copy serves the measuring pass, the original the
    // second pass.
    va_copy(counted, arguments);
    char small[256];
    const int needed = plainVsnprintf(small, sizeof small, format, counted);
    va_end(counted);
    if (needed < 0) return {};
    // The length excludes the terminator: 255 characters fit in small, 256 need the second pass.
    if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    plainVsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();
    return text;
}

std::string plainPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = plainVprintf(format, arguments);
    va_end(arguments);
    return text;
}

double plainStrtod(const char* text, char** end) {
    if (const locale_t c = plainLocale()) return strtod_l(text, end, c);
    return std::strtod(text, end);
}

double plainStod(const std::string& text, std::size_t* position) {
    const char* start = text.c_str();
    char* end = nullptr;
    // Clearing errno ties ERANGE to this call; restoring it hides the parse from the caller.
    const int saved = errno;
    errno = 0;
    const double value = plainStrtod(start, &end);
    const bool outOfRange = errno == ERANGE;
    errno = saved;
    if (end == start) throw std::invalid_argument("plainStod");
    if (outOfRange) throw std::out_of_range("plainStod");
    if (position) *position = static_cast<std::size_t>(end - start);
    return value;
}

int plainSscanf(const char* text, const char* format, ...) {
    const PlainNumbersScope plain;
    va_list arguments;
    va_start(arguments, format);
    const int read = std::vsscanf(text, format, arguments);
    va_end(arguments);
    return read;
}

}  // namespace tarvello
