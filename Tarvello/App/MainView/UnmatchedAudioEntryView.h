#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Tarvello/App/MainView/InspectorValues.h"
#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

class AppState;
class InspectorPresentation;

// One audio file that matching left without a picture: why, the pictures
// still free for it (or the nearest one as a suggestion) with an accept
// button, and the evidence per candidate. While it exists it registers its
// candidates with the keyboard navigation.
class UnmatchedAudioEntryView : public LazyColumnRow {
    Q_OBJECT
public:
    using Key = DeduzEzuruCandidateNavigation::Key;
    using URL = std::filesystem::path;
    using SuggestionTaskKey = tarvello::SuggestionTaskKey;

    struct Fields {
        UnmatchedAudio entry;
        std::vector<MatchPair> blockedCandidates;
        std::int64_t groupOrder = 0;
        std::optional<NearestCandidateSuggestion> suggestion;
        bool suggestionResolved = false;
        std::function<void(const Key&)> onAssign;
        // Called when it comes into the column, after its registration.
        std::function<void()> onAppear;
    };

    UnmatchedAudioEntryView(AppState& state, DeduzEzuruCandidateNavigation& navigation,
                            InspectorPresentation& presentation, Fields fields, QWidget* parent);

    // The free candidates an ambiguous entry lists; empty for other reasons.
    static std::vector<URL> displayCandidates(const AppState& state, const UnmatchedAudio& entry);
    static SuggestionTaskKey suggestionTaskKey(const AppState& state, const UnmatchedAudio& entry);

    const Fields& fields() const { return fields_; }
    const std::vector<URL>& shownCandidates() const { return display_; }
    std::vector<URL> navigationCandidates() const;
    std::optional<URL> focusedDisplayCandidate() const;
    std::vector<MatchHighlightSpan> audioHighlights() const;
    // The localization key of the reason or header line; empty when none shows.
    std::string reasonKey() const;
    bool acceptEnabled() const;
    void registerGroup();

    void pick(const URL& videoURL);
    void accept();
    void removeAudio();
    void removePicture(const URL& videoURL);

    void rowAppeared() override;
    void rowDisappeared() override;

private:
    Key keyFor(const URL& videoURL) const { return Key{fields_.entry.audioURL, videoURL}; }
    void build();
    // The candidate's reason lines and name highlights, empty where the result has none.
    void candidateDetails(const URL& videoURL, std::vector<std::string>& reasons,
                          std::vector<MatchHighlightSpan>& spans) const;
    QWidget* makeHeaderRow(const std::string& titleKey, bool enabled, std::function<void()> action);
    QWidget* makeSuggestionBlock();
    QWidget* makeEvidenceGroup(const MatchPair& pair, const std::vector<MatchEvidence>& evidence, int indent);

    AppState& state_;
    DeduzEzuruCandidateNavigation& navigation_;
    InspectorPresentation& presentation_;
    Fields fields_;
    std::vector<URL> display_;
    bool registered_ = false;
};

}  // namespace tarvello
