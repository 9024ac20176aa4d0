#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Hashes of the model's values over all their fields, in field order: an
// absent optional differs from a present empty one, and 0 and -0 hash alike.
namespace tarvello::AAFHashing {

inline void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Declared before they are defined, so that they find each other inside.
template <typename T>
std::size_t of(const T& value);
template <typename T>
std::size_t of(const std::optional<T>& value);
template <typename T>
std::size_t of(const std::vector<T>& values);

inline std::size_t of(double value) { return std::hash<double>{}(value == 0 ? 0.0 : value); }
inline std::size_t of(const std::filesystem::path& path) { return std::filesystem::hash_value(path); }
template <typename T>
std::size_t of(const T& value) {
    return std::hash<T>{}(value);
}
template <typename T>
std::size_t of(const std::optional<T>& value) {
    return value ? of(*value) + 1 : 0;
}
template <typename T>
std::size_t of(const std::vector<T>& values) {
    std::size_t seed = values.size();
    for (const auto& value : values) combine(seed, of(value));
    return seed;
}

template <typename... T>
std::size_t fields(const T&... values) {
    std::size_t seed = 0;
    (combine(seed, of(values)), ...);
    return seed;
}

}  // namespace tarvello::AAFHashing

// A std::hash over the listed members of a model type.
#define TARVELLO_AAF_HASH(Type, ...)                                                  \
    template <>                                                                       \
    struct std::hash<Type> {                                                          \
        std::size_t operator()(const Type& v) const noexcept {                        \
            return tarvello::AAFHashing::fields(__VA_ARGS__);                         \
        }                                                                             \
    }
