#include <cerrno>
#include <chrono>
#include <cmath>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {
namespace {

using Reader = AAFExportWorkerClient::ProgressReader;
using WorkerProgress = AAFExportWorkerClient::Progress;

double steadyUptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isNativePhase(std::string_view phase) {
    return phase == "opening" || phase == "reconstructing" || phase == "resolving" || phase == "finishing" ||
           phase == "done";
}

std::optional<WorkerProgress::Phase> writerPhase(std::string_view text) {
    using Phase = WorkerProgress::Phase;
    for (Phase phase : {Phase::media, Phase::timeline, Phase::written, Phase::verifying}) {
        if (AAFExportWorkerClient::rawValue(phase) == text) return phase;
    }
    return std::nullopt;
}

}  // namespace

std::string_view AAFExportWorkerClient::rawValue(Progress::Phase phase) {
    switch (phase) {
        case Progress::Phase::media: return "media";
        case Progress::Phase::timeline: return "timeline";
        case Progress::Phase::written: return "written";
        case Progress::Phase::verifying: return "verifying";
    }
    return "media";
}

Reader::ProgressReader(int descriptor, WireFormat format, std::function<double()> uptime)
    : descriptor_(descriptor), format_(format), uptime_(uptime ? std::move(uptime) : steadyUptimeSeconds) {
    const double now = uptime_();
    state_.lastProgressTime = now;
    health_.lastProgressTime = now;
}

void Reader::deliver(bool final, const std::function<void(const Progress&)>& progress) {
    std::vector<Progress> events;
    {
        std::lock_guard lock(stateLock_);
        events = drain(final);
    }
    if (!progress) return;
    for (const auto& event : events) progress(event);
}

std::optional<WorkerProgress> Reader::decodeLine(std::string_view line) const {
    try {
        if (format_ == WireFormat::writer) {
            auto json = nlohmann::json::parse(line);
            if (!json.is_object()) return std::nullopt;
            const auto& type = json.at("type");
            const auto& phaseText = json.at("phase");
            const auto& fraction = json.at("fraction");
            if (!type.is_string() || !phaseText.is_string() || !fraction.is_number()) return std::nullopt;
            auto phase = writerPhase(phaseText.get<std::string>());
            if (!phase) return std::nullopt;
            Progress event;
            event.type = type.get<std::string>();
            event.phase = *phase;
            event.fraction = fraction.get<double>();
            if (auto native = json.find("native"); native != json.end() && !native->is_null())
                event.native = AAFWorkerProtocol::decodeProgress(*native);
            return event;
        }
        if (!line.starts_with(nativePrefix)) return std::nullopt;
        auto native = AAFWorkerProtocol::decodeProgress(nlohmann::json::parse(line.substr(nativePrefix.size())));
        if (!isNativePhase(native.phase)) return std::nullopt;
        Progress event;
        event.phase = Progress::Phase::verifying;
        event.fraction = native.fraction;
        event.native = std::move(native);
        return event;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Reader::diagnosticsText() const {
    std::lock_guard lock(stateLock_);
    return unicode::utf8(unicode::scalars(state_.diagnostics));
}

Reader::Health Reader::health() const {
    std::lock_guard lock(healthLock_);
    return health_;
}

void Reader::stop() {
    std::lock_guard lock(healthLock_);
    health_.stopped = true;
}

bool Reader::isStopped() const {
    std::lock_guard lock(healthLock_);
    return health_.stopped;
}

void Reader::markInvalid() {
    state_.invalid = true;
    std::lock_guard lock(healthLock_);
    health_.invalid = true;
}

std::vector<WorkerProgress> Reader::drain(bool final) {
    std::vector<Progress> events;
    if (state_.invalid || isStopped()) return {};
    std::string chunk(readChunk, '\0');
    auto readSome = [&]() -> ssize_t {
        ssize_t count;
        do {
            count = ::read(descriptor_, chunk.data(), chunk.size());
        } while (count < 0 && errno == EINTR);
        return count;
    };
    ssize_t count = readSome();
    if (count < 0) {
        markInvalid();
        return {};
    }
    const bool native = format_ != WireFormat::writer;
    while (count > 0) {
        if (isStopped()) return {};
        state_.bytes += count;
        if (state_.bytes > byteCap(format_)) {
            markInvalid();
            return {};
        }
        state_.buffer.append(chunk.data(), static_cast<std::size_t>(count));
        for (std::size_t end; (end = state_.buffer.find('\n')) != std::string::npos;) {
            if (isStopped()) return {};
            std::string line = state_.buffer.substr(0, end);
            state_.buffer.erase(0, end + 1);
            if (native && !std::string_view(line).starts_with(nativePrefix)) {
                state_.diagnostics += line;
                state_.diagnostics += '\n';
                if (state_.diagnostics.size() > diagnosticsCap)
                    state_.diagnostics.erase(0, state_.diagnostics.size() - diagnosticsCap);
                continue;
            }
            if (line.size() > lineCap) {
                markInvalid();
                return {};
            }
            auto event = decodeLine(line);
            if (!event || event->type != "progress" || !std::isfinite(event->fraction) || event->fraction < 0 ||
                event->fraction > 1 || (format_ != WireFormat::nativeImport && event->fraction < state_.fraction)) {
                markInvalid();
                return {};
            }
            std::string phaseName = event->native ? event->native->phase : std::string(rawValue(event->phase));
            if (event->fraction > state_.fraction || phaseName != state_.phase) {
                const double now = uptime_();
                state_.lastProgressTime = now;
                std::lock_guard lock(healthLock_);
                health_.lastProgressTime = now;
            }
            state_.fraction = event->fraction;
            state_.phase = std::move(phaseName);
            events.push_back(std::move(*event));
        }
        if (state_.buffer.size() > lineCap) {
            markInvalid();
            return {};
        }
        count = readSome();
        if (count < 0) {
            markInvalid();
            return events;
        }
    }
    if (final && !state_.buffer.empty()) {
        markInvalid();
        return events;
    }
    std::lock_guard lock(healthLock_);
    health_.invalid = state_.invalid;
    return events;
}

}  // namespace tarvello
