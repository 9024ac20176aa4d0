#include "support/CodeText.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tarvello::testing {

std::string codeOnly(std::string_view source) {
    std::string code(source);
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < code.size(); ++i)
            if (code[i] != '\n') code[i] = ' ';
    };
    std::size_t i = 0;
    while (i < code.size()) {
        const char c = code[i];
        if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            const std::size_t end = code.find('\n', i);
            blank(i, end == std::string::npos ? code.size() : end);
            i = end == std::string::npos ? code.size() : end;
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
            const std::size_t end = code.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? code.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (c == 'R' && i + 1 < code.size() && code[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'))) {
            const std::size_t open = code.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string closing = ")" + code.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = code.find(closing, open);
            const std::size_t stop = end == std::string::npos ? code.size() : end + closing.size();
            blank(i + 1, stop);
            i = stop;
        } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))))) {
            // A quote after a digit is a digit separator, not a character literal.
            std::size_t j = i + 1;
            while (j < code.size() && code[j] != c && code[j] != '\n') j += code[j] == '\\' ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return code;
}

int forEachSourceFile(const std::filesystem::path& root,
                      const std::function<void(const std::string& file, const std::string& text)>& visit) {
    namespace fs = std::filesystem;
    int files = 0;
    for (const char* top : {"Platform", "Tarvello", "VadeziMixer", "OutsideTools", "InsertsHelper", "TarvelloOMFHelper",
                            "tests", "bench"}) {
        if (!fs::is_directory(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            visit(fs::relative(entry.path(), root).generic_string(), text.str());
        }
    }
    return files;
}

}  // namespace tarvello::testing
