#include "Tarvello/App/NameShift/NameShiftWindowKeys.h"

#include <ctime>

namespace tarvello {

std::int64_t nameShiftDayNumber(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return 0;
    const std::chrono::year_month_day day{std::chrono::year(local.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    if (!day.ok()) return 0;
    // 1 January of the year 1 is day 1.
    constexpr std::int64_t epochDay = 719163;
    return std::chrono::sys_days(day).time_since_epoch().count() + epochDay;
}

}  // namespace tarvello
