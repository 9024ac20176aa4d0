#include <algorithm>
#include <unordered_set>
#include <string>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/ProbeScheduling.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Tarvello/Media/Fingerprint.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {

namespace {

using Path = AppState::Path;

// One of the evidence probes that a matching result starts: where it keeps
// its marks, how many it starts per pass, what it measures with.
template <class T>
struct EvidenceProbe {
    const char* tag;
    Observed<AppState::PathMap<T>> AppState::*cache;
    Observed<AppState::PathMap<T>> AppState::*shadowCache;  // invalidated with `cache`; may be null
    Observed<AppState::PathSet> AppState::*inFlight;
    Observed<AppState::PathSet> AppState::*attempted;
    Observed<AppState::PathMap<std::string>> AppState::*freshness;
    std::size_t cap;
    TaskLimiter* limiter;
    std::function<std::optional<T>(const Path&, std::stop_token)> measure;
    bool storesForAudioFiles;  // else only for matching pictures
    // Queued after the write-back; none: the write-back clears the mark before anything else.
    AppState::InFlightRelease release;
    // Where the candidates beyond the cap wait. A probe with a backlog starts
    // the next of them as each measurement lands and asks for one pass when its
    // last one has landed, instead of a pass for every measurement: a pass run
    // while they land is outdated by the next one before it ends. None: a pass each.
    AppState::EvidenceBacklog AppState::*backlog = nullptr;
    // Measures in its own way instead of `measure` under `limiter`; `land` as for measureUnderLimiter.
    std::function<void(const Path&, const TaskHandlePtr&, std::function<void(std::optional<T>)> land)> start{};
};

// Bounds the fingerprint reads held while they wait for a worker: one ahead
// for each slot of the analysis limiter. Never destroyed: a lane may still
// give a slot back while the process ends.
TaskLimiter& fingerprintReadsAhead() {
    static TaskLimiter& ahead = *new TaskLimiter(2 * TaskLimiter::analysis().baseWidth());
    return ahead;
}

template <class Set>
void eraseFrom(Set& property, const Path& url) {
    if (property().contains(url)) property.modify([&](auto& value) { value.erase(url); });
}

// Whether the audio list or matching's pictures still hold the file.
bool listed(const AppState& state, const Path& url) { return state.listsAudioURL(url) || state.listsMatchingPictureURL(url); }

template <class T>
void launchOne(AppState& state, const EvidenceProbe<T>& probe, const Path& url);

// Whether `url` is to be measured now; drops marks a changed file outgrew.
template <class T>
bool wanted(AppState& state, const EvidenceProbe<T>& probe, const Path& url) {
    auto& cache = state.*probe.cache;
    auto& attempted = state.*probe.attempted;
    auto& freshness = state.*probe.freshness;
    if (auto it = freshness().find(url);
        it != freshness().end() && it->second != LocalIntelligenceRuntime::cacheKey(url, probe.tag)) {
        eraseFrom(cache, url);
        if (probe.shadowCache) eraseFrom(state.*probe.shadowCache, url);
        eraseFrom(attempted, url);
        eraseFrom(freshness, url);
    }
    return !cache().contains(url) && !(state.*probe.inFlight)().contains(url) && !attempted().contains(url);
}

// Starts backlog entries of the session until the cap is in flight again.
template <class T>
void topUp(AppState& state, const EvidenceProbe<T>& probe) {
    AppState::EvidenceBacklog& backlog = state.*probe.backlog;
    if (backlog.session != state.sessionID()) return;
    while (backlog.next < backlog.urls.size() && backlog.running < probe.cap) {
        const Path url = backlog.urls[backlog.next++];
        if (listed(state, url) && wanted(state, probe, url))
            launchOne(state, probe, url);
    }
}

template <class T>
void writeBackEvidence(QPointer<AppState> owner, const EvidenceProbe<T>& probe, const Path& url, QUuid session,
                       bool cancelled, std::optional<T> value) {
    if (!owner) return;
    AppState& state = *owner;
    if (!probe.release) eraseFrom(state.*probe.inFlight, url);
    const bool store = state.sessionID() == session && !cancelled && value &&
                       ((probe.storesForAudioFiles && state.listsAudioURL(url)) || state.listsMatchingPictureURL(url));
    if (store) (state.*probe.cache).modify([&](auto& cache) { cache.insert_or_assign(url, std::move(*value)); });
    if (!probe.backlog) {
        if (store) state.scheduleDeduzEzuruResolve();
    } else if (state.sessionID() == session && (state.*probe.backlog).session == session) {
        AppState::EvidenceBacklog& backlog = state.*probe.backlog;
        if (backlog.running > 0) --backlog.running;
        topUp(state, probe);
        if (store) backlog.landedSincePass = true;
        if (backlog.landedSincePass && backlog.running == 0) {
            backlog.landedSincePass = false;
            state.scheduleDeduzEzuruResolveAfterBatch();
        }
    }
    if (probe.release) AppState::deferInFlightRemoval(owner, url, probe.release);
}

template <class T>
void launchOne(AppState& state, const EvidenceProbe<T>& probe, const Path& url) {
    if (probe.backlog) ++(state.*probe.backlog).running;
    (state.*probe.inFlight).modify([&](auto& set) { set.insert(url); });
    (state.*probe.attempted).modify([&](auto& set) { set.insert(url); });
    (state.*probe.freshness).modify([&](auto& map) { map[url] = LocalIntelligenceRuntime::cacheKey(url, probe.tag); });
    const QUuid session = state.sessionID();
    auto task = std::make_shared<TaskHandle>();
    state.registerSessionTask(task, {url});
    QPointer<AppState> owner(&state);
    TaskHandle* handle = task.get();
    auto land = [owner, probe, url, session, handle](std::optional<T> value) {
        writeBackEvidence(owner, probe, url, session, handle->isCancelled(), std::move(value));
    };
    if (probe.start) return probe.start(url, task, std::move(land));
    ProbeScheduling::measureUnderLimiter<T>(
        *probe.limiter, task, [measure = probe.measure, url](std::stop_token stop) { return measure(url, stop); },
        std::move(land));
}

template <class T>
void launchEvidenceProbe(AppState& state, const EvidenceProbe<T>& probe, const std::vector<Path>& candidates) {
    std::vector<Path> pending;
    std::unordered_set<std::string> seen;
    for (const Path& url : candidates)
        if (seen.insert(url.native()).second && wanted(state, probe, url)) pending.push_back(url);
    if (probe.backlog) {
        // A pass hands over the whole list again: it replaces what still waited.
        AppState::EvidenceBacklog& backlog = state.*probe.backlog;
        if (backlog.session != state.sessionID()) {
            backlog.landedSincePass = false;
            backlog.running = 0;
        }
        backlog.session = state.sessionID();
        backlog.urls = std::move(pending);
        backlog.next = 0;
        topUp(state, probe);
        return;
    }
    if (pending.size() > probe.cap) {
        // The pass this asks for takes the rest.
        state.scheduleDeduzEzuruResolve();
        pending.resize(probe.cap);
    }
    for (const Path& url : pending) launchOne(state, probe, url);
}

}  // namespace

AppState::ProbeMeasurements AppState::ProbeMeasurements::standard() {
    ProbeMeasurements measurements;
    measurements.signature = [](const Path& url, std::stop_token stop) {
        return computeAudioTemporalSignature(url, stop);
    };
    measurements.fingerprintSound = [](const Path& url, std::stop_token stop) {
        return readFirstMinuteSound(url, stop);
    };
    measurements.fingerprintOfSound = [](const FirstMinuteSound& sound) { return spectralFingerprintOf(sound); };
    measurements.slateTextActive = [] {
        static const bool active = SlateOCRProbe::isActive();  // decided once per process
        return active;
    };
    measurements.slateText = [](const Path& url, std::stop_token stop) {
        return SlateOCRProbe::probe(url, stop, DeduzEzuruEngine::slateEvidence);
    };
    measurements.partialFingerprint = [](const Path& url, std::int64_t size, std::stop_token stop) {
        return ContentFingerprint::partialFingerprint(url, size, stop);
    };
    measurements.fullContentHash = [](const Path& url, std::stop_token stop) {
        return ContentFingerprint::contentHash(url, stop);
    };
    measurements.semanticEvidence = [](const Path& url, std::stop_token stop) {
        return LocalIntelligenceRuntime::fileSemanticEvidence(url, stop);
    };
    return measurements;
}

void AppState::probeAudioSignatures(const MatchResult& result) {
    if (deduzEzuruVideos().empty()) return;
    launchEvidenceProbe<AudioTemporalSignature>(
        *this,
        {signatureFreshnessTag, &AppState::audioSignatures, nullptr, &AppState::signatureProbesInFlight,
         &AppState::signatureProbesAttempted, &AppState::audioSignatureFreshness, ProbeScheduling::signatureBatchCap,
         &TaskLimiter::analysis(), probeMeasurements.signature, true, &AppState::finishSignatureProbe},
        ProbeScheduling::evidenceCandidates(result));
}

void AppState::probeAudioFingerprints(const MatchResult& result) {
    if (deduzEzuruVideos().empty()) return;
    EvidenceProbe<AudioSpectralFingerprint> probe{
        fingerprintFreshnessTag, &AppState::audioFingerprints, nullptr, &AppState::fingerprintProbesInFlight,
        &AppState::fingerprintProbesAttempted, &AppState::audioFingerprintFreshness,
        ProbeScheduling::fingerprintBatchCap, &TaskLimiter::analysis(), probeMeasurements.fingerprint, true,
        &AppState::finishFingerprintProbe, &AppState::fingerprintBacklog};
    if (!probe.measure && probeMeasurements.fingerprintSound && probeMeasurements.fingerprintOfSound)
        probe.start = [read = probeMeasurements.fingerprintSound, bands = probeMeasurements.fingerprintOfSound](
                          const Path& url, const TaskHandlePtr& task,
                          std::function<void(std::optional<AudioSpectralFingerprint>)> land) {
            ProbeScheduling::readThenMeasureUnderLimiter<FirstMinuteSound, AudioSpectralFingerprint>(
                fingerprintReadsAhead(), TaskLimiter::analysis(), task,
                [read, url](std::stop_token stop) { return read(url, stop); }, bands, std::move(land));
        };
    launchEvidenceProbe<AudioSpectralFingerprint>(*this, probe, ProbeScheduling::fingerprintCandidates(result));
}

void AppState::probeSlateText(const MatchResult& result) {
    if (deduzEzuruVideos().empty() || !probeMeasurements.slateTextActive || !probeMeasurements.slateTextActive())
        return;
    PathSet videos;
    for (const MediaFile& file : deduzEzuruVideos()) videos.insert(file.url());
    const PathSet candidates = ProbeScheduling::slateTextCandidates(result, videos);
    launchEvidenceProbe<VisualSlateEvidence>(
        *this,
        {slateTextFreshnessTag, &AppState::visualSlateEvidence, &AppState::visualSlateShadowEvidence,
         &AppState::slateOCRProbesInFlight, &AppState::slateOCRProbesAttempted, &AppState::slateEvidenceFreshness,
         ProbeScheduling::slateTextBatchCap, &TaskLimiter::semantic(), probeMeasurements.slateText, false, nullptr},
        std::vector<Path>(candidates.begin(), candidates.end()));
}

void AppState::deferInFlightRemoval(QPointer<AppState> owner, Path url, InFlightRelease release) {
    if (!owner) return;
    QMetaObject::invokeMethod(
        owner.data(), [owner, url = std::move(url), release] { release(owner, url); }, Qt::QueuedConnection);
}

void AppState::deferAnalysisFinish(QPointer<AppState> owner, QUuid session, QUuid generation, Path url,
                                   AnalysisFinish finish) {
    if (!owner) return;
    QMetaObject::invokeMethod(
        owner.data(), [owner, session, generation, url = std::move(url), finish] { finish(owner, url, session, generation); },
        Qt::QueuedConnection);
}

void AppState::finishBulkEdgeAnalysis(QPointer<AppState> owner, QUuid session, TaskHandlePtr AppState::*slot) {
    if (!owner || owner->sessionID() != session) return;
    (owner.data()->*slot).reset();
    if (owner->blackLeadAnalysisCount() == 0) owner->scheduleDeduzEzuruResolveAfterBatch();
}

}  // namespace tarvello
