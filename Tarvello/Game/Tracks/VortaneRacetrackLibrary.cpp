#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"

namespace tarvello::VortaneRacetrackLibrary {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t maxFileBytes = 16u << 20;
// Far beyond any circuit at a 24 m spacing; larger layouts are refused before the
// quadratic parts of the build.
constexpr std::size_t maxNodes = 50'000;

struct RacelineCache {
    std::mutex lock;
    std::map<std::string, std::vector<Point2>> lines;
};

RacelineCache& racelineCache() {
    static RacelineCache cache;
    return cache;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool holdsTrack(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (endsWith(name, ".csv") && !endsWith(name, "_raceline.csv")) return true;
    }
    return false;
}

fs::path bundledFolder() { return Bundle::resourceDirectory() / "game" / "Racetracks"; }

std::optional<double> parseNumber(std::string_view field) {
    double value = 0;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), value);
    if (result.ec != std::errc() || result.ptr != field.data() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string layoutKey(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxFileBytes) {
        std::string text;
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        bool ok = true;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok) {
            text.resize(done);
            out = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

std::vector<std::array<double, 4>> parseRows(const std::string& text, std::size_t minimumFields) {
    std::vector<std::array<double, 4>> rows;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Files written on other systems end their lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::array<double, 4> values{};
        std::size_t count = 0;
        bool bad = false;
        std::size_t from = 0;
        while (from <= line.size() && count < minimumFields) {
            std::size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) comma = line.size();
            const std::string_view field = line.substr(from, comma - from);
            from = comma + 1;
            if (field.empty()) continue;
            const auto v = parseNumber(field);
            // A value that is not finite would poison every frame built from the row.
            if (!v || !std::isfinite(*v)) {
                bad = true;
                break;
            }
            values[count++] = *v;
        }
        if (bad || count < minimumFields) continue;
        rows.push_back(values);
    }
    return rows;
}

fs::path tracksDirectory() {
    if (const char* env = std::getenv("TARVELLO_RACETRACKS"); env && *env) return fs::path(env);
    // The build tree is laid out as the bundle (its share/tarvello links to the
    // source tree's Resources), so runs from the build find the same tracks.
    if (const fs::path bundled = bundledFolder(); holdsTrack(bundled)) return bundled;
    return fs::current_path() / "Tarvello" / "Racetracks";
}

std::vector<std::string> trackNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(tracksDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (endsWith(name, ".csv") && !endsWith(name, "_raceline.csv")) names.push_back(name.substr(0, name.size() - 4));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> menuEntries() {
    const char* env = std::getenv("TARVELLO_RACETRACKS");
    const std::string label = env && *env ? "TUM FTM" : "Tarvello";
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::string& name : trackNames()) entries.emplace_back(std::move(name), label);
    return entries;
}

std::optional<LoadedTrack> loadTrack(const std::string& name, double spacing, double minimumHalfWidth) {
    // The name is a file in the track folder, never a path.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const fs::path folder = tracksDirectory();
    const auto text = readSmallFile(folder / (name + ".csv"));
    if (!text) return std::nullopt;
    const auto rows = parseRows(*text, 4);
    if (rows.size() < 33) return std::nullopt;

    struct Corridor {
        double x, y, w;
    };
    std::vector<Corridor> corridor;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& prev = rows[(i + n - 1) % n];
        const auto& next = rows[(i + 1) % n];
        const double dx = next[0] - prev[0];
        const double dy = next[1] - prev[1];
        const double len = std::hypot(dx, dy);
        if (!(len > 1e-9) || !std::isfinite(len)) continue;
        const double nx = -dy / len;
        const double ny = dx / len;
        const auto& r = rows[i];
        const double shift = (r[3] - r[2]) / 2;
        const double half = std::max((r[3] + r[2]) / 2, minimumHalfWidth);
        corridor.push_back({r[0] + nx * shift, r[1] + ny * shift, half});
    }
    if (corridor.size() < 33) return std::nullopt;

    std::vector<Corridor> kept{corridor.front()};
    double sum = 0;
    for (std::size_t i = 1; i < corridor.size(); ++i) {
        sum += std::hypot(corridor[i].x - corridor[i - 1].x, corridor[i].y - corridor[i - 1].y);
        if (sum >= spacing) {
            kept.push_back(corridor[i]);
            sum = 0;
        }
    }
    if (kept.size() < 17 || kept.size() > maxNodes) return std::nullopt;

    const double ox = kept[0].x;
    const double oy = kept[0].y;
    const double theta = std::atan2(kept[1].x - kept[0].x, kept[1].y - kept[0].y);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const auto toFrame = [&](double x, double y) { return Point2{c * (x - ox) - s * (y - oy), s * (x - ox) + c * (y - oy)}; };

    std::vector<VortaneTrack::LayoutPoint> points;
    points.reserve(kept.size());
    for (const Corridor& k : kept) {
        const Point2 p = toFrame(k.x, k.y);
        points.push_back({p.x, 0, p.z, k.w});
    }
    VortaneTrack::liftCrossings(points, 150, 34);

    const std::string layoutName = layoutKey(name);
    if (const auto line = readSmallFile(folder / (name + "_raceline.csv"))) {
        std::vector<Point2> guide;
        for (const auto& r : parseRows(*line, 2)) guide.push_back(toFrame(r[0], r[1]));
        if (guide.size() >= 33) {
            RacelineCache& cache = racelineCache();
            std::lock_guard guard(cache.lock);
            cache.lines[layoutName] = std::move(guide);
        }
    }

    LoadedTrack track;
    track.layoutName = layoutName;
    track.sourceName = sourceName;
    const std::size_t m = points.size();
    for (std::size_t i = 0; i < m; ++i) {
        const auto& a = points[(i + m - 1) % m];
        const auto& p = points[i];
        const auto& b = points[(i + 1) % m];
        const double ux = p.x - a.x, uz = p.z - a.z;
        const double vx = b.x - p.x, vz = b.z - p.z;
        const double lu = std::hypot(ux, uz);
        const double lv = std::hypot(vx, vz);
        double bank = 0;
        if (lu > 1e-6 && lv >= 1e-6) {
            const double phi = std::atan2(ux * vz - uz * vx, ux * vx + uz * vz);
            bank = std::clamp(-900 * phi / std::max((lu + lv) / 2, 1.0), -0.26, 0.26);
        }
        const double halfHeight = std::max(std::min(0.85 * p.w, 8.0), 4.6);
        track.nodes.push_back({{p.x, p.y, p.z}, p.w, halfHeight, bank});
    }
    for (std::size_t i = 0; i < m; ++i)
        track.length += length(track.nodes[(i + 1) % m].position - track.nodes[i].position);
    return track;
}

bool installRandomTrack() {
    const auto names = trackNames();
    if (names.empty()) return false;
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    const auto track = loadTrack(names[pick(device)]);
    if (!track) return false;
    return VortaneTrack::install(track->nodes, track->layoutName, 3, false);
}

std::optional<std::vector<Point2>> racelinePoints(const std::string& layoutName) {
    RacelineCache& cache = racelineCache();
    std::lock_guard guard(cache.lock);
    const auto it = cache.lines.find(layoutKey(layoutName));
    if (it == cache.lines.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarvello::VortaneRacetrackLibrary
