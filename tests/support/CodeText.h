#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarvello::testing {

// The source with comments and the insides of string and character literals
// blanked, line breaks kept, so that offsets still give line numbers.
std::string codeOnly(std::string_view source);

// Each C++ source and header of the tree's code folders (the program, its
// tools and helpers, the tests and the benchmarks) with its path relative to
// `root` and its text; returns how many there were.
int forEachSourceFile(const std::filesystem::path& root,
                      const std::function<void(const std::string& file, const std::string& text)>& visit);

}  // namespace tarvello::testing
