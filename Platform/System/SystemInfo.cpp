/*
 * Reads memory, processor, thermal, power and stall figures from procfs, sysfs and cgroup v2 files
 * and turns them into plain values and pressure levels. Small helpers read and parse one file or
 * field, and a missing or malformed one gives an absent value that the methods skip or replace
 * with a default. The memory and processor methods start from the machine's figure and lower it by
 * the limits of the cgroup chain. A mutex guards the process-wide source, which callers share by
 * pointer.
 */
#include "Platform/System/SystemInfo.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include <sched.h>

#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string; only a file that cannot be opened or read gives absence.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

template <class Int>
std::optional<Int> parseInteger(std::string_view text) {
    // from_chars skips no white space, and these files end in a newline, so the text is trimmed
    // first.
    text = trimmed(text);
    Int value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "4096" parses, while "max" and "12 kB" give absence.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> readInteger(const fs::path& path) {
    auto text = readText(path);
    if (!text) return std::nullopt;
    return parseInteger<std::int64_t>(*text);
}

// "MemTotal:  16318412 kB" -> bytes.
std::optional<std::uint64_t> meminfoField(std::string_view meminfo, std::string_view name) {
    std::size_t pos = 0;
    while (pos < meminfo.size()) {
        auto end = meminfo.find('\n', pos);
        if (end == std::string_view::npos) end = meminfo.size();
        std::string_view line = meminfo.substr(pos, end - pos);
        pos = end + 1;
        // The colon must follow the name directly, so a longer field that starts with the same
        // letters does not match.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        std::string_view rest = trimmed(line.substr(name.size() + 1));
        const bool kilobytes = rest.size() > 3 && rest.substr(rest.size() - 3) == " kB";
        if (kilobytes) rest = rest.substr(0, rest.size() - 3);
        auto value = parseInteger<std::uint64_t>(rest);
        if (!value) return std::nullopt;
        if (!kilobytes) return value;
        // A value that would overflow when turned into bytes counts as absent. With the 16318412
        // kB above the result is 16710053888.
        if (*value > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
        return *value * 1024;
    }
    return std::nullopt;
}

// A memory.max value: absent for "max" or an unreadable file.
std::optional<std::uint64_t> cgroupLimit(const fs::path& file) {
    auto text = readText(file);
    if (!text) return std::nullopt;
    return parseInteger<std::uint64_t>(*text);
}

std::optional<std::uint64_t> memoryStatField(const fs::path& file, std::string_view name) {
    auto text = readText(file);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string key;
    std::uint64_t value = 0;
    // Reads "key value" pairs and stops at the first pair whose value is not a number.
    while (lines >> key >> value)
        if (key == name) return value;
    return std::nullopt;
}

std::int64_t schedAffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call counts as one processor, so callers still get a usable number.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

}  // namespace

// Takes lines such as "some avg10=1.50 avg60=0.80 avg300=0.20 total=123" and keeps the two shorter
// averages. When only the "full" line is missing, its fields stay 0.
std::optional<PressureStall> parsePressureStall(std::string_view text) {
    PressureStall stall;
    bool sawSome = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, field;
        fields >> kind;
        if (kind != "some" && kind != "full") continue;
        double avg10 = 0, avg60 = 0;
        bool has10 = false, has60 = false;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = field.substr(0, eq);
            double value = 0;
            try {
                // plainStod may throw on text that is not a number; such a field is skipped and
                // the rest of the line still counts.
                value = plainStod(field.substr(eq + 1));
            } catch (...) {
                continue;
            }
            if (!std::isfinite(value)) continue;
            if (name == "avg10") avg10 = value, has10 = true;
            if (name == "avg60") avg60 = value, has60 = true;
        }
        // A line that lacks either average is ignored whole, so a record never mixes read values
        // with defaults within one kind.
        if (!has10 || !has60) continue;
        if (kind == "some") {
            stall.someAvg10 = avg10;
            stall.someAvg60 = avg60;
            sawSome = true;
        } else {
            stall.fullAvg10 = avg10;
            stall.fullAvg60 = avg60;
        }
    }
    if (!sawSome) return std::nullopt;
    return stall;
}

MemoryPressureEvent classifyMemoryPressure(const std::optional<PressureStall>& stall,
                                           std::optional<double> availableShare) {
    MemoryPressureEvent kind = MemoryPressureEvent::normal;
    if (stall) {
        // The larger thresholds come first, or a critical stall would match the warning test. A
        // someAvg10 of 25 with a fullAvg10 of 3 gives warning.
        if (stall->fullAvg10 >= 20 || stall->someAvg10 >= 50)
            kind = MemoryPressureEvent::critical;
        else if (stall->fullAvg10 >= 5 || stall->someAvg10 >= 20)
            kind = MemoryPressureEvent::warning;
    }
    // Without stall accounting (or before stalls begin) little free memory warns too.
    if (availableShare) {
        // The share can only raise the kind. With 0.08 available a normal stall becomes warning
        // and a critical one stays critical; 0.04 is critical whatever the stall says.
        if (*availableShare < 0.05) return MemoryPressureEvent::critical;
        if (*availableShare < 0.10 && kind == MemoryPressureEvent::normal) kind = MemoryPressureEvent::warning;
    }
    return kind;
}

// Uses the 60-second average, so a short burst of load alone does not count.
bool isProcessorPressureHigh(const PressureStall& stall) { return stall.someAvg60 >= 80; }

LinuxSystemInfo::LinuxSystemInfo() : LinuxSystemInfo(Roots{}) {}

LinuxSystemInfo::LinuxSystemInfo(Roots roots) : roots_(std::move(roots)) {
    // Filled in here so that activeProcessorCount() can call it without a check.
    if (!roots_.affinityCount) roots_.affinityCount = schedAffinityCount;
}

// For "0::/user.slice/app.scope" this gives the folders user.slice/app.scope, user.slice and the
// cgroup root, in that order. For "0::/" it gives the root alone, and without a v2 line nothing,
// so no cgroup limit applies.
std::vector<fs::path> LinuxSystemInfo::cgroupChain() const {
    std::vector<fs::path> chain;
    auto text = readText(roots_.proc / "self/cgroup");
    if (!text) return chain;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) != 0) continue;  // the v2 hierarchy only
        fs::path relative = fs::path(line.substr(3)).relative_path().lexically_normal();
        // A path with ".." could lead out of the cgroup root, so the chain stays empty.
        if (relative.string().find("..") != std::string::npos) return chain;
        for (fs::path dir = relative; !dir.empty() && dir != "."; dir = dir.parent_path()) chain.push_back(roots_.cgroup / dir);
        chain.push_back(roots_.cgroup);
        break;
    }
    return chain;
}

std::optional<std::uint64_t> LinuxSystemInfo::physicalMemory() {
    auto meminfo = readText(roots_.proc / "meminfo");
    if (!meminfo) return std::nullopt;
    auto total = meminfoField(*meminfo, "MemTotal");
    if (!total) return std::nullopt;
    // An ancestor's limit binds its descendants too, so the smallest one on the chain counts.
    // Folders without a numeric limit are skipped.
    for (const auto& dir : cgroupChain())
        if (auto limit = cgroupLimit(dir / "memory.max")) total = std::min(*total, *limit);
    return total;
}

std::optional<std::int64_t> LinuxSystemInfo::availableMemory() {
    auto meminfo = readText(roots_.proc / "meminfo");
    if (!meminfo) return std::nullopt;
    auto available = meminfoField(*meminfo, "MemAvailable");
    if (!available) return std::nullopt;
    for (const auto& dir : cgroupChain()) {
        auto limit = cgroupLimit(dir / "memory.max");
        if (!limit) continue;
        // An unreadable or negative usage counts as 0, which leaves the full limit as room.
        std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(readInteger(dir / "memory.current").value_or(0), 0));
        // Inactive file cache is given back on demand, as the host's count of free memory assumes.
        const std::uint64_t reclaimable = memoryStatField(dir / "memory.stat", "inactive_file").value_or(0);
        // Both subtractions are unsigned, so each is checked first and stops at 0 instead of
        // wrapping. With a limit of 1000, usage of 700 and 200 reclaimable, 500 is in use and 500
        // is left.
        used = used > reclaimable ? used - reclaimable : 0;
        available = std::min(*available, *limit > used ? *limit - used : 0);
    }
    // Capped before the cast, as a larger value would turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*available, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t LinuxSystemInfo::activeProcessorCount() {
    std::int64_t count = std::max<std::int64_t>(roots_.affinityCount(), 1);
    for (const auto& dir : cgroupChain()) {
        auto text = readText(dir / "cpu.max");
        if (!text) continue;
        std::istringstream fields(*text);
        std::string quotaText;
        std::int64_t period = 0;
        // The quota is read as text because it may be the word "max", which means no limit. A
        // period of 0 would divide by zero below.
        if (!(fields >> quotaText >> period) || quotaText == "max" || period <= 0) continue;
        auto quota = parseInteger<std::int64_t>(quotaText);
        if (!quota || *quota <= 0) continue;
        // Rounds up: a quota of 150000 in a period of 100000 allows 1.5 processors and counts as
        // 2.
        count = std::min(count, std::max<std::int64_t>((*quota + period - 1) / period, 1));
    }
    return count;
}

ThermalState LinuxSystemInfo::thermalState() {
    ThermalState worst = ThermalState::nominal;
    std::error_code error;
    fs::directory_iterator zones(roots_.sys / "class/thermal", error);
    // Without a thermal folder the state is nominal.
    if (error) return worst;
    for (const auto& entry : zones) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;
        auto temperature = readInteger(entry.path() / "temp");
        if (!temperature) continue;
        for (int trip = 0; trip < 64; ++trip) {
            const std::string prefix = "trip_point_" + std::to_string(trip) + "_";
            auto type = readText(entry.path() / (prefix + "type"));
            // Trip points are numbered from 0 without gaps, so the first missing type file ends
            // the zone.
            if (!type) break;
            auto limit = readInteger(entry.path() / (prefix + "temp"));
            // Only a trip point with a positive limit that the temperature has reached counts.
            if (!limit || *limit <= 0 || *temperature < *limit) continue;
            const std::string_view kind = trimmed(*type);
            ThermalState reached = ThermalState::nominal;
            if (kind == "critical" || kind == "hot") reached = ThermalState::critical;
            else if (kind == "passive") reached = ThermalState::serious;
            else if (kind == "active") reached = ThermalState::fair;
            // Relies on ThermalState being declared from mildest to worst.
            worst = std::max(worst, reached);
        }
    }
    return worst;
}

bool LinuxSystemInfo::lowPowerModeEnabled() {
    if (auto state = readText(roots_.powerProfilesState)) {
        std::istringstream lines(*state);
        std::string line;
        // The first "Profile=" line decides, even when it names another profile; the firmware's
        // file is read only when there is no such line.
        while (std::getline(lines, line))
            if (line.rfind("Profile=", 0) == 0) return trimmed(std::string_view(line).substr(8)) == "power-saver";
    }
    if (auto profile = readText(roots_.sys / "firmware/acpi/platform_profile")) return trimmed(*profile) == "low-power";
    return false;
}

std::optional<PressureStall> LinuxSystemInfo::memoryPressureStall() {
    auto text = readText(roots_.proc / "pressure/memory");
    return text ? parsePressureStall(*text) : std::nullopt;
}

std::optional<PressureStall> LinuxSystemInfo::processorPressureStall() {
    auto text = readText(roots_.proc / "pressure/cpu");
    return text ? parsePressureStall(*text) : std::nullopt;
}

// The optional values share mutex_, so a reader never sees one half written by a setter on another
// thread. The public atomics do not need it.
std::optional<std::uint64_t> FixedSystemInfo::physicalMemory() {
    std::lock_guard lock(mutex_);
    return physical_;
}

std::optional<std::int64_t> FixedSystemInfo::availableMemory() {
    std::lock_guard lock(mutex_);
    return available_;
}

std::optional<PressureStall> FixedSystemInfo::memoryPressureStall() {
    std::lock_guard lock(mutex_);
    return memoryStall_;
}

std::optional<PressureStall> FixedSystemInfo::processorPressureStall() {
    std::lock_guard lock(mutex_);
    return processorStall_;
}

void FixedSystemInfo::setPhysicalMemory(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    physical_ = bytes;
}

void FixedSystemInfo::setAvailableMemory(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(mutex_);
    available_ = bytes;
}

void FixedSystemInfo::setMemoryPressureStall(std::optional<PressureStall> stall) {
    std::lock_guard lock(mutex_);
    memoryStall_ = stall;
}

void FixedSystemInfo::setProcessorPressureStall(std::optional<PressureStall> stall) {
    std::lock_guard lock(mutex_);
    processorStall_ = stall;
}

namespace {
std::mutex sharedMutex;
// Built at the first call, so it can be used during static initialisation. The caller must hold
// sharedMutex.
std::shared_ptr<SystemInfoSource>& sharedSource() {
    static std::shared_ptr<SystemInfoSource> source = std::make_shared<LinuxSystemInfo>();
    return source;
}
}  // namespace

// Returns a shared pointer of its own, so a source in use stays alive when setSystemInfo()
// replaces it.
std::shared_ptr<SystemInfoSource> systemInfo() {
    std::lock_guard lock(sharedMutex);
    return sharedSource();
}

std::shared_ptr<SystemInfoSource> setSystemInfo(std::shared_ptr<SystemInfoSource> source) {
    std::lock_guard lock(sharedMutex);
    // The shared pointer is null between these two steps; the lock keeps others from seeing that.
    auto previous = std::move(sharedSource());
    sharedSource() = std::move(source);
    return previous;
}

}  // namespace tarvello
