#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <QtCore/QUuid>

#include "Tarvello/App/Records/DialogRecords.h"
#include "Tarvello/App/Records/PreparationRows.h"
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/StackSum/StackSumStore.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"

// Value records the application state holds beside its media lists.
namespace tarvello {

using StatePath = std::filesystem::path;
using StatePathSet = std::set<StatePath>;

// One selected additional track under the main track that heads its stack.
struct AdditionalTrackRef {
    StatePath mainTrack;
    StatePath additionalTrack;
    friend bool operator==(const AdditionalTrackRef&, const AdditionalTrackRef&) = default;
    friend auto operator<=>(const AdditionalTrackRef&, const AdditionalTrackRef&) = default;
};

// One row of the audio list: a main file, or an additional track of its stack.
class AudioEntryIdentity {
public:
    static AudioEntryIdentity main(StatePath url) { return AudioEntryIdentity(std::move(url)); }
    static AudioEntryIdentity additional(AdditionalTrackRef ref) { return AudioEntryIdentity(std::move(ref)); }

    bool isMain() const { return value_.index() == 0; }
    // The URL of a main row, the main track of an additional row.
    const StatePath& mainURL() const;
    const AdditionalTrackRef* additionalRef() const { return std::get_if<AdditionalTrackRef>(&value_); }
    // Case number (0 main, 1 additional), then the URL or both URLs.
    std::size_t hash() const;

    friend bool operator==(const AudioEntryIdentity&, const AudioEntryIdentity&) = default;
    friend auto operator<=>(const AudioEntryIdentity& a, const AudioEntryIdentity& b) {
        if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
        if (a.isMain()) return std::get<0>(a.value_) <=> std::get<0>(b.value_);
        return std::get<1>(a.value_) <=> std::get<1>(b.value_);
    }

private:
    explicit AudioEntryIdentity(StatePath url) : value_(std::move(url)) {}
    explicit AudioEntryIdentity(AdditionalTrackRef ref) : value_(std::move(ref)) {}
    std::variant<StatePath, AdditionalTrackRef> value_;
};

// The audio file (and picture) the inspector shows.
struct AudioSelectionContext {
    StatePath audioURL;
    std::optional<StatePath> videoURL;
    friend bool operator==(const AudioSelectionContext&, const AudioSelectionContext&) = default;
};

// A request to bring an audio selection into view.
struct AudioSelectionIntent {
    std::uint64_t revision = 0;
    QUuid sessionID;
    AudioSelectionContext context;
    friend bool operator==(const AudioSelectionIntent&, const AudioSelectionIntent&) = default;
};

// The inspector's progress in revealing a selection; `generation` counts
// every ticket and every cancellation, so an older ticket never matches again.
struct AssignmentRevealState {
    struct Ticket {
        std::uint64_t generation = 0;
        QUuid sessionID;
        AudioSelectionContext context;
        std::optional<std::uint64_t> intentRevision;
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    std::optional<Ticket> pending;
    std::uint64_t generation = 0;

    // Clears `pending` only when it is this very ticket.
    void complete(const Ticket& ticket) {
        if (pending && *pending == ticket) pending.reset();
    }
};

// The pairs of a matching result indexed for the inspector.
struct AssignmentEvidenceIndex {
    std::set<MatchPair> allPairs;
    std::vector<MatchPair> orderedPairs;
    std::set<MatchPair> displayedPairs;
    std::map<StatePath, std::vector<MatchPair>> byAudio;

    // Every pair in `allPairs`; those with evidence, in the result's order, in the rest.
    static AssignmentEvidenceIndex build(const std::optional<MatchResult>& result);
    // The pair whose evidence a selection reveals: its own pair when it names a
    // picture, else the audio's first pair with evidence.
    std::optional<MatchPair> targetPair(const std::optional<AudioSelectionContext>& context) const;
    // Whether the pair's evidence block belongs to the selection.
    bool isSelected(const MatchPair& pair, const std::optional<AudioSelectionContext>& context) const;
    friend bool operator==(const AssignmentEvidenceIndex&, const AssignmentEvidenceIndex&) = default;
};

// A row of the inspector that can be scrolled to.
class InspectorScrollTarget {
public:
    static InspectorScrollTarget assignment(MatchPair pair) { return InspectorScrollTarget(std::move(pair)); }
    static InspectorScrollTarget unmatchedAudio(StatePath audioURL) { return InspectorScrollTarget(std::move(audioURL)); }

    bool isAssignment() const { return value_.index() == 0; }
    const MatchPair* pair() const { return std::get_if<MatchPair>(&value_); }
    const StatePath* audioURL() const { return std::get_if<StatePath>(&value_); }
    // Case number (0 assignment, 1 unmatched audio), then the URLs.
    std::size_t hash() const;

    friend bool operator==(const InspectorScrollTarget&, const InspectorScrollTarget&) = default;
    friend auto operator<=>(const InspectorScrollTarget& a, const InspectorScrollTarget& b) {
        if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
        if (a.isAssignment()) return std::get<0>(a.value_) <=> std::get<0>(b.value_);
        return std::get<1>(a.value_) <=> std::get<1>(b.value_);
    }

private:
    explicit InspectorScrollTarget(MatchPair pair) : value_(std::move(pair)) {}
    explicit InspectorScrollTarget(StatePath url) : value_(std::move(url)) {}
    std::variant<MatchPair, StatePath> value_;
};

// One display line of a piece of evidence: state, kind and detail, and the
// blocking note on a second line when it holds automatic assignment back.
std::string evidenceDescription(const MatchEvidence& evidence);
// What the copy action of an assignment puts on the clipboard: both file
// names, an empty line, then one description per evidence.
std::string assignmentEvidenceText(const MatchPair& pair, const std::vector<MatchEvidence>& evidence);

// The length question over the state's own pair type.
using PairLengthEntry = DeduzEzuruLengthEntry<MatchPair>;
using ProgressBoxPtr = std::shared_ptr<ProgressBox>;

// Whether to export an AAF project anyway; `antwort` is resumed exactly once.
struct AAFExportTrotzdemAnfrage {
    QUuid id;
    std::string projektname;
    std::function<void(bool)> antwort;
};

// One stem separation tile, kept by source after the separation ends.
struct DudarEzeduTileState {
    QUuid id;
    QUuid batchID;
    StatePath sourceURL;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    DudarEzeduJobState state;
    friend bool operator==(const DudarEzeduTileState&, const DudarEzeduTileState&) = default;
};

enum class MiniForceFieldRetainedKind { audio, video };

// One audio file whose length differs from the reference picture.
struct LengthQueueEntry {
    StatePath url;
    double duration = 0;
    LengthMismatchKind kind = LengthMismatchKind::shorter;
};

// The start that continues when the PCM-in-picture hint is answered.
struct PCMMovContext {
    std::vector<StatePath> urls;
    std::map<StatePath, LengthResolution> resolutions;
    std::map<StatePath, std::vector<StatePath>> duckSpeechTracks;
};

// Files dropped on a picture tile, waiting to be assigned.
struct PendingTileAssignment {
    StatePathSet quellen;
    StatePath video;
};

struct FileDates {
    std::optional<MatchDate> created;
    std::optional<MatchDate> modified;
};

}  // namespace tarvello

template <>
struct std::hash<tarvello::InspectorScrollTarget> {
    std::size_t operator()(const tarvello::InspectorScrollTarget& target) const noexcept { return target.hash(); }
};
