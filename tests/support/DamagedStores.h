#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarvello::testing {

// Ways a settings store's file is found damaged, each made from the bytes of a
// whole store of several pages: what a full disk or a lost write leaves, a
// stray file under its name.
struct StoreDamage {
    const char* what;
    std::function<std::string(const std::string& whole)> make;
};

inline const std::vector<StoreDamage>& storeDamages() {
    static const std::vector<StoreDamage> damages{
        {"cut to its first 4 KiB", [](const std::string& whole) { return whole.substr(0, 4096); }},
        {"random bytes",
         [](const std::string&) {
             std::mt19937 random(7);
             std::string bytes(8192, '\0');
             for (auto& byte : bytes) byte = static_cast<char>(random());
             return bytes;
         }},
        {"a bare header", [](const std::string& whole) { return whole.substr(0, 100); }},
        {"the magic alone", [](const std::string&) { return std::string("SQLite format 3", 16); }},
    };
    return damages;
}

}  // namespace tarvello::testing
