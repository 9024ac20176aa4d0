/*
 * Stores recorded laps as JSON files named after their track layout, and replays one by
 * interpolating a pose for a given lap time. A lap goes out through save, which encodes it and
 * writes the file, and comes back through load, which reads, decodes and then applies isUsable
 * before handing the lap on. The pose lookup depends on the time order that isUsable checks. File
 * and encoding errors reach the caller as an empty optional or false. Loading and saving run on
 * the calling thread; VortaneGhostQueue is the separate worker to which a caller can hand such
 * work as a job.
 */
#include "Tarvello/Game/VortaneGhostLap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 1970-01-01 to 2001-01-01 in seconds.
constexpr double referenceDateOffset = 978307200.0;

// The pointer refers into the given object, so it must not outlive the parsed document. A missing
// key gives null, which number and numbers accept, so lookups can be chained without a check in
// between.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Integers pass as well as fractions: a stored lap time of 62 reads as 62.0.
std::optional<double> number(const json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// The length must match exactly and each element must be a number; one bad element rejects the
// whole array rather than leaving a zero in its place.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(const json* value) {
    if (!value || !value->is_array() || value->size() != N) return std::nullopt;
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto n = number(&(*value)[i]);
        if (!n) return std::nullopt;
        out[i] = *n;
    }
    return out;
}

bool finite(const VortaneGhostSample& s) {
    return std::isfinite(s.time) && isFinite(s.position) &&
           std::all_of(s.orientation.begin(), s.orientation.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// Counts from 2001 instead of the system clock's 1970 epoch: a Unix time of 978307260 gives 60.
double vortaneReferenceDateNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - referenceDateOffset;
}

// Finds the two samples around t by bisection and blends them, so the samples must be in
// non-decreasing time. Laps from load have passed that check; a lap filled in by hand has not.
std::optional<VortaneGhostLap::Pose> VortaneGhostLap::sample(double t) const {
    if (samples.empty()) return std::nullopt;
    // The comparisons are negated so that a NaN time fails them and yields no pose.
    if (!(t >= samples.front().time - 1e-9) || !(t <= samples.back().time + 1e-9)) return std::nullopt;
    const auto quaternion = [](const VortaneGhostSample& s) {
        return VortaneQuaternion{s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]}.normalized();
    };
    if (samples.size() == 1) return Pose{samples.front().position, quaternion(samples.front())};
    std::size_t lo = 0;
    std::size_t hi = samples.size() - 1;
    // Narrows to neighbours, keeping lo at or before t and hi after it, apart from the ends of the
    // lap. With five samples the first probe is index 2. Where samples share a time, the later one
    // becomes lo.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (t >= samples[mid].time)
            lo = mid;
        else
            hi = mid;
    }
    const VortaneGhostSample& a = samples[lo];
    const VortaneGhostSample& b = samples[hi];
    const double span = b.time - a.time;
    // Samples at practically the same time would divide by almost zero, so the earlier pose is
    // used. Otherwise times 2.0 and 2.5 with t = 2.1 give u = 0.2. The clamp absorbs the slack
    // allowed at the ends, so no pose is extrapolated.
    const double u = std::abs(span) <= 1e-9 ? 0.0 : std::clamp((t - a.time) / span, 0.0, 1.0);
    return Pose{a.position + (b.position - a.position) * u,
                VortaneQuaternion::slerp(quaternion(a), quaternion(b), u)};
}

std::optional<fs::path> VortaneGhostLap::directory() {
    try {
        return TarvelloTestEnvironment::applicationSupportDirectory() / "VortaneGhosts";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "Ring 7b" becomes "RING_7B.maneuver2.ghost.json". Different names can meet in one file, as "A-B"
// and "A B" both do in "A_B", which is why isUsable compares the layout name stored inside the
// lap.
std::string VortaneGhostLap::fileName(const std::string& layoutName) {
    std::u32string scalars = unicode::scalars(unicode::uppercased(layoutName));
    for (char32_t& c : scalars)
        if (!unicode::isAlphanumeric(c)) c = U'_';
    return unicode::utf8(scalars) + ".maneuver2.ghost.json";
}

std::optional<fs::path> VortaneGhostLap::fileURL(const std::string& layoutName,
                                                 const std::optional<fs::path>& directory) {
    if (!directory) return std::nullopt;
    return *directory / fileName(layoutName);
}

// Key names and array orders must match what decode reads. dump throws on text that is not valid
// UTF-8, which save turns into false, and writes a non-finite number as null, which decode then
// refuses.
std::string VortaneGhostLap::encode(const VortaneGhostLap& lap) {
    json samples = json::array();
    for (const auto& s : lap.samples) {
        samples.push_back({{"time", s.time},
                           {"position", {s.position.x, s.position.y, s.position.z}},
                           {"orientation", {s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]}}});
    }
    const json document = {{"version", lap.version},
                           {"layoutName", lap.layoutName},
                           {"lapTime", lap.lapTime},
                           {"recordedAt", lap.recordedAt},
                           {"samples", std::move(samples)}};
    return document.dump();
}

std::optional<VortaneGhostLap> VortaneGhostLap::decode(const std::string& text) {
    // With exceptions turned off, malformed text comes back as a discarded value, tested on the
    // next line.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    VortaneGhostLap lap;
    const json* version = member(document, "version");
    const json* layout = member(document, "layoutName");
    const json* samples = member(document, "samples");
    // The version has to be written as an integer; 2.0 is refused. Its value is not judged here,
    // and an empty sample array also passes: both are left to isUsable.
    if (!version || !version->is_number_integer() || !layout || !layout->is_string() || !samples ||
        !samples->is_array())
        return std::nullopt;
    lap.version = version->get<std::int64_t>();
    lap.layoutName = layout->get<std::string>();
    const auto lapTime = number(member(document, "lapTime"));
    const auto recordedAt = number(member(document, "recordedAt"));
    if (!lapTime || !recordedAt) return std::nullopt;
    lap.lapTime = *lapTime;
    lap.recordedAt = *recordedAt;
    lap.samples.reserve(samples->size());
    for (const json& item : *samples) {
        if (!item.is_object()) return std::nullopt;
        const auto time = number(member(item, "time"));
        const auto position = numbers<3>(member(item, "position"));
        const auto orientation = numbers<4>(member(item, "orientation"));
        if (!time || !position || !orientation) return std::nullopt;
        lap.samples.push_back({*time, {(*position)[0], (*position)[1], (*position)[2]}, *orientation});
    }
    return lap;
}

// decode vouches for the form of a lap, this for its values. It has to run before a loaded lap is
// sampled.
bool VortaneGhostLap::isUsable(const VortaneGhostLap& lap, const std::string& layoutName) {
    if (lap.version != currentVersion || lap.samples.size() < 2) return false;
    if (unicode::uppercased(lap.layoutName) != unicode::uppercased(layoutName)) return false;
    // A lap time of 0 or less, or one that is not a number, would block every later record.
    if (!std::isfinite(lap.lapTime) || !(lap.lapTime > 0)) return false;
    for (std::size_t i = 0; i < lap.samples.size(); ++i) {
        // Finiteness comes before the order test because a comparison with NaN is false and would
        // let a bad time through.
        if (!finite(lap.samples[i])) return false;
        // The pose lookup bisects on time.
        if (i > 0 && lap.samples[i].time < lap.samples[i - 1].time) return false;
    }
    return true;
}

// A missing folder, an unreadable file, malformed JSON and an unusable lap all end in the same
// empty result, so callers cannot tell them apart.
std::optional<VortaneGhostLap> VortaneGhostLap::load(const std::string& layoutName,
                                                     const std::optional<fs::path>& directory) {
    const auto path = fileURL(layoutName, directory);
    if (!path) return std::nullopt;
    std::optional<std::string> text;
    try {
        const UniqueFd fd = openRegularFileForReading(*path);
        text = readAll(fd.get(), maximumFileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    auto lap = decode(*text);
    if (!lap || !isUsable(*lap, layoutName)) return std::nullopt;
    return lap;
}

// The lap is written as it stands, without isUsable, so an unusable one can be saved but will not
// load again. *directory may be dereferenced because fileURL returns a path only when a directory
// was given.
bool VortaneGhostLap::save(const VortaneGhostLap& lap, const std::optional<fs::path>& directory) {
    const auto path = fileURL(lap.layoutName, directory);
    if (!path) return false;
    try {
        fs::create_directories(*directory);
        writeFileAtomically(*path, encode(lap));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Calls the completion before returning, on the same thread. To keep file work off the caller's
// thread, wrap the call in a queue job; the completion then runs on the worker.
void VortaneGhostLap::load(const std::string& layoutName, const std::optional<fs::path>& directory,
                           const std::function<void(std::optional<VortaneGhostLap>)>& completion) {
    auto lap = load(layoutName, directory);
    if (completion) completion(std::move(lap));
}

void VortaneGhostLap::save(const VortaneGhostLap& lap, const std::optional<fs::path>& directory,
                           const std::function<void(bool)>& completion) {
    const bool ok = save(lap, directory);
    if (completion) completion(ok);
}

// The layout name must match exactly here, case included, unlike in isUsable. With 61.2 held, a
// lap of 60.9 replaces it; with nothing held, any finite positive time does.
bool VortaneGhostLap::replaces(const std::optional<VortaneGhostLap>& held, const VortaneGhostLap& lap,
                               const std::string& currentLayoutName) {
    if (lap.layoutName != currentLayoutName) return false;
    if (!std::isfinite(lap.lapTime) || !(lap.lapTime > 0)) return false;
    return !held || held->lapTime > lap.lapTime;
}

// The thread starts running during construction, so worker_ has to stay the last member declared:
// the mutex, condition, job list and flag must exist before run touches them.
VortaneGhostQueue::VortaneGhostQueue() : worker_([this] { run(); }) {}

// The flag is set under the mutex so the worker cannot miss it between testing its condition and
// going to sleep. join then blocks until the remaining jobs are done.
VortaneGhostQueue::~VortaneGhostQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void VortaneGhostQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void VortaneGhostQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty list after waking means stopping was requested. While jobs remain, the loop
            // keeps taking them even if stopping_ is set.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The lock is already released, so a job may itself call async. An exception leaving the
        // thread function would terminate the process.
        try {
            job();
        } catch (...) {
            // A failed ghost job is dropped; the queue goes on.
        }
    }
}

// Created thread-safely on first call and destroyed at normal process exit, where the destructor
// waits for queued jobs.
VortaneGhostQueue& VortaneGhostQueue::shared() {
    static VortaneGhostQueue queue;
    return queue;
}

}  // namespace tarvello
