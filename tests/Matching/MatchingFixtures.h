#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::testing {

// The analysed profile of a file at `path`.
inline FileProfile profileOf(const std::string& path, std::optional<double> duration = std::nullopt) {
    MatchItem item;
    item.url = path;
    item.duration = duration;
    return FileProfile(item);
}

inline DeduzEzuruEngine::ProfiledItem profiled(MatchItem item) {
    FileProfile profile(item);
    return {std::move(item), std::move(profile)};
}

inline MatchDate calendarDay(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return time_point_cast<microseconds>(sys_days(year_month_day(year(y), month(m), day(d))));
}

// Two series of `count` values whose Pearson correlation is exactly `c`.
inline std::pair<std::vector<double>, std::vector<double>> correlatedSeries(double c, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> x(count), z(count);
    for (auto& v : x) v = normal(random);
    for (auto& v : z) v = normal(random);
    const auto centre = [](std::vector<double>& v) {
        double sum = 0;
        for (double e : v) sum += e;
        for (double& e : v) e -= sum / static_cast<double>(v.size());
    };
    centre(x);
    centre(z);
    double xx = 0, xz = 0, zz = 0;
    for (std::size_t i = 0; i < count; ++i) xx += x[i] * x[i], xz += x[i] * z[i];
    for (std::size_t i = 0; i < count; ++i) z[i] -= xz / xx * x[i];
    for (std::size_t i = 0; i < count; ++i) zz += z[i] * z[i];
    std::vector<double> y(count);
    for (std::size_t i = 0; i < count; ++i)
        y[i] = c * x[i] / std::sqrt(xx) + std::sqrt(1 - c * c) * z[i] / std::sqrt(zz);
    return {x, y};
}

}  // namespace tarvello::testing
