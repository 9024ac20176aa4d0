#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tarvello {

// Numbers the program writes into names and files (and reads back from them)
// look the same in every locale: printf and strtod with the C locale's
// numbers, a period before the fraction and no grouping, whatever LC_NUMERIC
// the process runs under (the windows set it from the environment). Usable
// from any thread; the process's locale stays as it is.
int plainSnprintf(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int plainVsnprintf(char* buffer, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
std::string plainPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string plainVprintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
double plainStrtod(const char* text, char** end);
// std::stod's contract (std::invalid_argument, std::out_of_range), read as plainStrtod reads.
double plainStod(const std::string& text, std::size_t* position = nullptr);
int plainSscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace tarvello
