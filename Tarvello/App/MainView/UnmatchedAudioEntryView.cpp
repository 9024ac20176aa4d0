#include "Tarvello/App/MainView/UnmatchedAudioEntryView.h"

#include <algorithm>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/CandidateRow.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/InspectorWidgets.h"
#include "Tarvello/App/MainView/MatchEvidenceView.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

QString entryText(const std::string& key) { return QString::fromStdString(localized(key)); }

const std::vector<MatchURL>* ambiguousCandidates(const UnmatchedAudio& entry) {
    if (const auto* ambiguous = std::get_if<UnmatchedReason::Ambiguous>(&entry.reason.value))
        return &ambiguous->candidates;
    return nullptr;
}

template <class Reason>
bool is(const UnmatchedAudio& entry) {
    return std::holds_alternative<Reason>(entry.reason.value);
}

}  // namespace

std::vector<UnmatchedAudioEntryView::URL> UnmatchedAudioEntryView::displayCandidates(const AppState& state,
                                                                                     const UnmatchedAudio& entry) {
    const auto* candidates = ambiguousCandidates(entry);
    if (!candidates || candidates->empty()) return {};
    return state.unmatchedCandidateRows(entry.audioURL, *candidates);
}

SuggestionTaskKey UnmatchedAudioEntryView::suggestionTaskKey(const AppState& state, const UnmatchedAudio& entry) {
    SuggestionTaskKey key;
    key.audioURL = entry.audioURL;
    key.displayCandidates = displayCandidates(state, entry);
    if (const auto& result = state.deduzEzuruResult())
        for (const MatchPair& pair : result->pairs) key.pairedVideos.push_back(pair.videoURL);
    key.revision = state.deduzEzuruSuggestionRevision();
    return key;
}

UnmatchedAudioEntryView::UnmatchedAudioEntryView(AppState& state, DeduzEzuruCandidateNavigation& navigation,
                                                 InspectorPresentation& presentation, Fields fields, QWidget* parent)
    : LazyColumnRow(parent), state_(state), navigation_(navigation), presentation_(presentation),
      fields_(std::move(fields)) {
    setObjectName(QStringLiteral("match.unmatchedAudio"));
    display_ = displayCandidates(state_, fields_.entry);
    build();
}

std::vector<UnmatchedAudioEntryView::URL> UnmatchedAudioEntryView::navigationCandidates() const {
    if (!display_.empty()) return display_;
    if (fields_.suggestion) return {fields_.suggestion->videoURL};
    return {};
}

std::optional<UnmatchedAudioEntryView::URL> UnmatchedAudioEntryView::focusedDisplayCandidate() const {
    const auto& focused = navigation_.focusedKey();
    if (!focused || focused->audioURL != fields_.entry.audioURL) return std::nullopt;
    if (std::find(display_.begin(), display_.end(), focused->videoURL) == display_.end()) return std::nullopt;
    return focused->videoURL;
}

std::vector<MatchHighlightSpan> UnmatchedAudioEntryView::audioHighlights() const {
    if (const auto* candidates = ambiguousCandidates(fields_.entry)) {
        std::optional<URL> picture;
        if (!display_.empty())
            picture = display_.front();
        else if (!candidates->empty())
            picture = candidates->front();
        if (picture)
            if (const auto found = fields_.entry.candidateNameEvidence.find(*picture);
                found != fields_.entry.candidateNameEvidence.end())
                return found->second.audioSpans;
    }
    if (fields_.suggestion) return fields_.suggestion->nameEvidence.audioSpans;
    return {};
}

std::string UnmatchedAudioEntryView::reasonKey() const {
    if (is<UnmatchedReason::NoLengthMatch>(fields_.entry)) {
        // A free picture of the mix's own length on offer shows that evidence,
        // not the length, kept the mix from it.
        const bool ofItsLength = fields_.suggestion && !fields_.suggestion->evaluation.mismatchKind();
        return fields_.blockedCandidates.empty() && !ofItsLength ? "match.reason.noLength" : "match.evidence.blocked";
    }
    if (is<UnmatchedReason::ManuallyUnassigned>(fields_.entry)) return "match.reason.manuallyUnassigned";
    if (is<UnmatchedReason::AutomaticAssignmentPaused>(fields_.entry)) return "match.reason.paused";
    if (is<UnmatchedReason::PictureTaken>(fields_.entry)) return "match.reason.pictureTaken";
    if (display_.size() >= 2) return "match.reason.ambiguous.header";
    if (display_.size() == 1) return "match.suggestion.label";
    return {};
}

bool UnmatchedAudioEntryView::acceptEnabled() const {
    if (display_.size() >= 2) return focusedDisplayCandidate().has_value();
    return !display_.empty() || fields_.suggestion.has_value();
}

void UnmatchedAudioEntryView::registerGroup() {
    navigation_.registerGroup(fields_.entry.audioURL, fields_.groupOrder, navigationCandidates(),
                              !display_.empty() || fields_.suggestionResolved);
    registered_ = true;
}

void UnmatchedAudioEntryView::rowAppeared() {
    registerGroup();
    if (fields_.onAppear) fields_.onAppear();
}

void UnmatchedAudioEntryView::rowDisappeared() {
    if (registered_) navigation_.unregisterGroup(fields_.entry.audioURL, fields_.groupOrder);
    registered_ = false;
}

void UnmatchedAudioEntryView::pick(const URL& videoURL) {
    state_.clearVideoSelection();
    state_.clearAudioSelection();
    navigation_.focus(keyFor(videoURL), true);
}

void UnmatchedAudioEntryView::accept() {
    if (display_.size() >= 2) {
        if (const auto focused = focusedDisplayCandidate(); focused && fields_.onAssign) fields_.onAssign(keyFor(*focused));
        return;
    }
    std::optional<URL> picture;
    if (display_.size() == 1)
        picture = display_.front();
    else if (fields_.suggestion)
        picture = fields_.suggestion->videoURL;
    if (!picture) return;
    const Key key = keyFor(*picture);
    navigation_.focus(key, false);
    if (fields_.onAssign) fields_.onAssign(key);
}

void UnmatchedAudioEntryView::removeAudio() {
    AppState* state = &state_;
    const URL url = fields_.entry.audioURL;
    state->performUndoable([state, url] { state->removeDeduzEzuruAudio(url); });
}

void UnmatchedAudioEntryView::removePicture(const URL& videoURL) {
    AppState* state = &state_;
    state->performUndoable([state, videoURL] { state->removeDeduzEzuruVideo(videoURL); });
}

QWidget* UnmatchedAudioEntryView::makeHeaderRow(const std::string& titleKey, bool enabled,
                                                std::function<void()> action) {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* title = new InspectorLabel(entryText(titleKey), InspectorFont::caption2, DesignSystem::secondaryInk(), true, header);
    row->addWidget(title, 1);
    row->addSpacing(4);
    ButtonStyleOptions options;
    options.kind = ButtonStyleKind::panelSecondary;
    options.accentedLabel = true;
    auto* button = new StyledButton(entryText("match.suggestion.accept"), options, header);
    button->setObjectName(QStringLiteral("match.suggestion.accept"));
    button->setEnabled(enabled);
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    row->addWidget(button);
    return header;
}

QWidget* UnmatchedAudioEntryView::makeSuggestionBlock() {
    const NearestCandidateSuggestion& suggestion = *fields_.suggestion;
    auto* block = new QWidget(this);
    block->setObjectName(QStringLiteral("match.suggestion"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QPointer<UnmatchedAudioEntryView> self(this);
    column->addWidget(makeHeaderRow("match.suggestion.label", true, [self] {
        if (self) self->accept();
    }));
    const Key key = keyFor(suggestion.videoURL);
    const URL video = suggestion.videoURL;
    FallbackCandidateRow::Fields row;
    row.videoURL = suggestion.videoURL;
    row.reasons = {lengthDifferenceNote(suggestion.evaluation)};
    row.nameSpans = suggestion.nameEvidence.videoSpans;
    row.isFocused = navigation_.focusedKey() == key;
    row.onFocus = [self, video] {
        if (self) self->pick(video);
    };
    row.onRemove = [self, video] {
        if (self) self->removePicture(video);
    };
    column->addWidget(new FallbackCandidateRow(std::move(row), block));
    return block;
}

QWidget* UnmatchedAudioEntryView::makeEvidenceGroup(const MatchPair& pair, const std::vector<MatchEvidence>& evidence,
                                                    int indent) {
    auto* group = new QWidget(this);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(indent, 0, 0, 0);
    column->setSpacing(2);
    auto binding = presentation_.evidenceExpandedBinding(pair);
    auto* toggle = new InspectorDisclosureButton(shownFileName(pair.videoURL), InspectorFont::caption2, true, group);
    toggle->setChecked(binding.get());
    toggle->onToggle = [set = binding.set](bool expanded) { set(expanded); };
    column->addWidget(toggle);
    if (binding.get()) column->addWidget(new MatchEvidenceView(evidence, {}, {}, group));
    return group;
}

void UnmatchedAudioEntryView::candidateDetails(const URL& videoURL, std::vector<std::string>& reasons,
                                               std::vector<MatchHighlightSpan>& spans) const {
    if (const auto notes = fields_.entry.candidateNotes.find(videoURL); notes != fields_.entry.candidateNotes.end())
        reasons = notes->second;
    if (const auto names = fields_.entry.candidateNameEvidence.find(videoURL);
        names != fields_.entry.candidateNameEvidence.end())
        spans = names->second.videoSpans;
}

void UnmatchedAudioEntryView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QPointer<UnmatchedAudioEntryView> self(this);

    PanelFileRow::Fields audio;
    audio.url = fields_.entry.audioURL;
    audio.highlightSpans = audioHighlights();
    audio.emphasized = true;
    audio.onRemove = [self] {
        if (self) self->removeAudio();
    };
    column->addWidget(new PanelFileRow(std::move(audio), this));

    auto* reasonBlock = new QWidget(this);
    reasonBlock->setObjectName(QStringLiteral("match.reason"));
    auto* reasons = new QVBoxLayout(reasonBlock);
    reasons->setContentsMargins(12, 0, 0, 0);
    reasons->setSpacing(4);
    const bool ambiguous = ambiguousCandidates(fields_.entry) != nullptr;
    if (!ambiguous) {
        reasons->addWidget(new InspectorLabel(entryText(reasonKey()), InspectorFont::caption2, DesignSystem::secondaryInk(),
                                              true, reasonBlock));
        if (fields_.suggestion) reasons->addWidget(makeSuggestionBlock());
    } else if (display_.size() >= 2) {
        reasons->addWidget(makeHeaderRow("match.reason.ambiguous.header", acceptEnabled(), [self] {
            if (self) self->accept();
        }));
        for (const URL& video : display_) {
            CandidateRow::Fields row;
            row.videoURL = video;
            candidateDetails(video, row.reasons, row.nameSpans);
            row.isSelected = navigation_.focusedKey() == keyFor(video);
            row.onSelect = [self, video] {
                if (self) self->pick(video);
            };
            row.onRemove = [self, video] {
                if (self) self->removePicture(video);
            };
            reasons->addWidget(new CandidateRow(std::move(row), reasonBlock));
        }
    } else if (display_.size() == 1) {
        reasons->addWidget(makeHeaderRow("match.suggestion.label", true, [self] {
            if (self) self->accept();
        }));
        const URL video = display_.front();
        FallbackCandidateRow::Fields row;
        row.videoURL = video;
        candidateDetails(video, row.reasons, row.nameSpans);
        row.isFocused = navigation_.focusedKey() == keyFor(video);
        row.onFocus = [self, video] {
            if (self) self->pick(video);
        };
        row.onRemove = [self, video] {
            if (self) self->removePicture(video);
        };
        reasons->addWidget(new FallbackCandidateRow(std::move(row), reasonBlock));
    } else if (fields_.suggestion) {
        reasons->addWidget(makeSuggestionBlock());
    }
    column->addWidget(reasonBlock);

    const auto& result = state_.deduzEzuruResult();
    if (!display_.empty()) {
        if (result)
            for (const URL& video : display_) {
                const MatchPair pair{fields_.entry.audioURL, video};
                if (const auto found = result->pairEvidence.find(pair); found != result->pairEvidence.end())
                    column->addWidget(makeEvidenceGroup(pair, found->second, 12));
            }
    } else if (is<UnmatchedReason::NoLengthMatch>(fields_.entry)) {
        for (const MatchPair& pair : fields_.blockedCandidates) {
            std::vector<MatchEvidence> evidence;
            if (result)
                if (const auto found = result->pairEvidence.find(pair); found != result->pairEvidence.end())
                    evidence = found->second;
            column->addWidget(makeEvidenceGroup(pair, evidence, 0));
        }
    }
}

}  // namespace tarvello
