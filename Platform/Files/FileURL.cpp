/*
 * Translates between absolute paths and file URLs byte by byte, and compares paths by their text,
 * without asking the file system. fileURLString escapes what allowedInPath refuses;
 * pathFromFileURL reverses this through hexValue and gives nothing for malformed input.
 */
#include "Platform/Files/FileURL.h"

#include <cctype>

#include "Platform/Text/AsciiCase.h"

namespace tarvello {
namespace {

// The parameter is unsigned because isalnum is undefined for negative char values. '%', '?' and
// '#' fall to the default and get escaped, as pathFromFileURL reads a bare '%' as an escape and
// refuses the other two.
bool allowedInPath(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string fileURLString(const std::filesystem::path& absolutePath, bool isDirectory) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    const std::string& text = absolutePath.native();
    for (unsigned char c : text) {
        if (allowedInPath(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first: a space, 0x20, becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (isDirectory && (text.empty() || text.back() != '/')) out += '/';
    return out;
}

std::optional<std::filesystem::path> pathFromFileURL(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    if (!ascii::equalIgnoringCase(url.substr(0, scheme.size()), scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            path += c;
            continue;
        }
        // Both digits must exist before they are read: in "/%4", i is 1 and i + 2 equals the size
        // 3, so it is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::filesystem::path(path);
}

bool pathTextCovers(std::string_view folder, std::string_view path) {
    if (path == folder) return true;
    // The root already ends in its separator.
    if (!folder.empty() && folder.back() == '/') return path.starts_with(folder);
    // The size comparison comes first so that the index stays in range.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace tarvello
