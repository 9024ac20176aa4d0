#include "Tarvello/App/Player/PostInsertsPlayerRevision.h"

#include <algorithm>
#include <functional>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello {

std::optional<AudioEntryIdentity> primarySelectedAudioEntry(const AppState& app) {
    const auto selected = app.selectedAudioEntries();
    if (selected.empty()) return std::nullopt;
    if (const auto& focused = app.focusedAudioEntry(); focused && selected.contains(*focused)) return focused;
    for (const auto& entry : app.visibleAudioEntries())
        if (selected.contains(entry)) return entry;
    return *selected.begin();
}

AudioConversionPlan fallbackPlayerPlan(std::optional<LoudnessTarget> loudness) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 32;
    plan.pcmIsFloat = true;
    plan.fileExtension = "wav";
    plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    plan.loudness = std::move(loudness);
    return plan;
}

PostInsertsPlayerSnapshot PostInsertsPlayerSnapshot::make(const std::filesystem::path& mainURL, const AppState& app,
                                                          AudioConversionPlan plan) {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    PostInsertsPlayerSnapshot snapshot;
    snapshot.mainURL = mainURL;
    const auto& stacks = app.stackSum().stacks;
    if (auto it = stacks.find(mainURL); it != stacks.end()) snapshot.additionalURLs = it->second;
    snapshot.routing = persistedStackSumRouting();
    if (const auto store = app.insertsStore().lock()) {
        snapshot.inserts = store->config();
        snapshot.workspace = store->workspace;
        snapshot.advancedEnabled = store->advancedEnabled();
    } else {
        snapshot.inserts = InsertsConfig::defaultChain();
    }
    snapshot.plan = std::move(plan);
    return snapshot;
}

PostInsertsPlayerRevision PostInsertsPlayerRevision::capture(const AppState& app) {
    PostInsertsPlayerRevision revision;
    const auto entry = primarySelectedAudioEntry(app);
    const auto settings = app.settingsRef().lock();
    std::optional<AudioConversionPlan> plan;
    if (settings) plan = settings->makeAudioConversionPlan();
    if (!plan) plan = fallbackPlayerPlan(settings ? settings->makeLoudnessTarget() : std::nullopt);
    if (entry) revision.snapshot = PostInsertsPlayerSnapshot::make(entry->mainURL(), app, std::move(*plan));
    if (const auto store = app.insertsStore().lock())
        revision.parameterRevision = std::uint64_t(std::max<std::int64_t>(0, store->postInsertsPlayerParameterRevision));
    revision.hostTiming = AudioUnitHostTimingSettings::current();
    return revision;
}

std::size_t PostInsertsPlayerRevision::hash() const {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    if (snapshot) {
        mix(1);
        mix(std::filesystem::hash_value(snapshot->mainURL));
    } else {
        mix(0);
    }
    mix(std::hash<std::uint64_t>()(parameterRevision));
    mix(std::hash<double>()(hostTiming.tempo == 0 ? 0.0 : hostTiming.tempo));
    mix(std::hash<std::int64_t>()(hostTiming.numerator));
    mix(std::hash<std::int64_t>()(hostTiming.denominator));
    return seed;
}

namespace PostInsertsPlayerComparisons {

std::optional<double> limiterCeiling(const std::optional<PostInsertsPlayerSnapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    const auto& target = snapshot->plan.loudness;
    if ((target && target->truePeakLimited) || !snapshot->additionalURLs.empty())
        return target && target->truePeakCeiling ? *target->truePeakCeiling : -1.0;
    return std::nullopt;
}

namespace {
InsertsConfig withoutPluginState(InsertsConfig chain) {
    for (auto& slot : chain.slots) slot.stateData.reset();
    return chain;
}
}  // namespace

bool sameAuditionGraph(const std::optional<PostInsertsPlayerSnapshot>& a,
                       const std::optional<PostInsertsPlayerSnapshot>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return withoutPluginState(a->inserts) == withoutPluginState(b->inserts) && limiterCeiling(a) == limiterCeiling(b) &&
           a->routing.effectsMainOnly == b->routing.effectsMainOnly;
}

bool sameAuditionInput(const std::optional<PostInsertsPlayerSnapshot>& a,
                       const std::optional<PostInsertsPlayerSnapshot>& b) {
    const auto mainOf = [](const std::optional<PostInsertsPlayerSnapshot>& s) {
        return s ? std::optional<std::filesystem::path>(s->mainURL) : std::nullopt;
    };
    if (mainOf(a) != mainOf(b)) return false;
    if (a && b && a->additionalURLs != b->additionalURLs) return false;
    return sameAuditionGraph(a, b);
}

std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity> sourceIdentityTable(
    const std::vector<PostInsertsPlayerSourceIdentity>& identities) {
    std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity> table;
    for (const auto& identity : identities) table.insert_or_assign(identity.url, identity);
    return table;
}

bool isUnchangedSource(const PostInsertsPlayerSourceIdentity& identity, const std::set<std::filesystem::path>& urls,
                       const std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity>& table) {
    if (!urls.contains(identity.url)) return false;
    const auto it = table.find(identity.url);
    return it == table.end() || it->second == identity;
}

bool sourcesUnchanged(const std::vector<PostInsertsPlayerSourceIdentity>& identities,
                      const std::set<std::filesystem::path>& urls,
                      const std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity>& table) {
    return std::all_of(identities.begin(), identities.end(),
                       [&](const auto& identity) { return isUnchangedSource(identity, urls, table); });
}

PostInsertsPlayerRevision measurementRevision(const PostInsertsPlayerRevision& revision) {
    PostInsertsPlayerRevision reduced = revision;
    if (reduced.snapshot) {
        reduced.snapshot->advancedEnabled = false;
        if (reduced.snapshot->workspace) reduced.snapshot->workspace->selected = InsertsVariant::a;
        // The chain edited is the selected one: the workspace holds both chains.
        if (reduced.snapshot->workspace) reduced.snapshot->inserts = reduced.snapshot->workspace->a;
    }
    return reduced;
}

bool insertsConfigsEquivalent(const InsertsConfig& p, const InsertsConfig& q) {
    if (p.enabled != q.enabled || p.slots.size() != q.slots.size()) return false;
    for (std::size_t i = 0; i < p.slots.size(); ++i) {
        auto left = p.slots[i];
        auto right = q.slots[i];
        left.stateData.reset();
        right.stateData.reset();
        if (!(left == right)) return false;
    }
    for (std::size_t i = 0; i < p.slots.size(); ++i)
        if (!audioUnitStatesEqual(p.slots[i].stateData, q.slots[i].stateData)) return false;
    return true;
}

bool isMeasurementEquivalent(const PostInsertsPlayerRevision& x, const PostInsertsPlayerRevision& y) {
    if (!(x.hostTiming == y.hostTiming)) return false;
    if (!x.snapshot || !y.snapshot) return !x.snapshot && !y.snapshot;
    const auto& a = *x.snapshot;
    const auto& b = *y.snapshot;
    if (!insertsConfigsEquivalent(a.inserts, b.inserts)) return false;
    if (a.workspace.has_value() != b.workspace.has_value()) return false;
    if (a.workspace) {
        const auto& wa = *a.workspace;
        const auto& wb = *b.workspace;
        if (wa.aID != wb.aID || wa.bID != wb.bID || wa.selected != wb.selected || !insertsConfigsEquivalent(wa.a, wb.a) ||
            wa.b.has_value() != wb.b.has_value() || (wa.b && !insertsConfigsEquivalent(*wa.b, *wb.b)))
            return false;
    }
    return a.mainURL == b.mainURL && a.additionalURLs == b.additionalURLs && a.plan == b.plan &&
           a.routing == b.routing && a.advancedEnabled == b.advancedEnabled;
}

}  // namespace PostInsertsPlayerComparisons

}  // namespace tarvello
