#include "Tarvello/App/MainView/DeduzEzuruPanel.h"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/InspectorWidgets.h"
#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/MainView/TruncatedNameText.h"
#include "Tarvello/App/MainView/UnmatchedAudioEntryView.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "Tarvello/App/State/InspectorAssignmentNavigation.h"

namespace tarvello {

namespace {

QString panelText(const std::string& key) { return QString::fromStdString(localized(key)); }

ButtonStyleOptions panelSecondary(bool accented = false) {
    ButtonStyleOptions options;
    options.kind = ButtonStyleKind::panelSecondary;
    options.accentedLabel = accented;
    return options;
}

// A wrapper that gives a child its top padding and hides with it.
QWidget* paddedWrapper(QWidget* parent, int top, QVBoxLayout** inner, int spacing = 0) {
    auto* wrapper = new QWidget(parent);
    auto* layout = new QVBoxLayout(wrapper);
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(spacing);
    *inner = layout;
    return wrapper;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// The export button: an icon in a 28-point square.
class SymbolButton : public QPushButton {
public:
    SymbolButton(std::string symbol, QWidget* parent) : QPushButton(parent), symbol_(std::move(symbol)) {
        setFixedSize(28, 28);
        setFlat(true);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() && isEnabled())
            painter.fillRect(rect(), withOpacity(resolve(DesignSystem::accent(), this), 0.08));
        painter.setOpacity(isEnabled() ? 1.0 : 0.4);
        const QRectF box(7, 6, 14, 16);
        InspectorSymbol glyph(symbol_, QSize(14, 16), DesignSystem::ink(), nullptr);
        painter.translate(box.topLeft());
        glyph.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }

private:
    std::string symbol_;
};

}  // namespace

DeduzEzuruPanel::DeduzEzuruPanel(AppState& state, InspectorAssignmentNavigation& assignmentNavigation,
                                 QPointer<QWidget> content, std::function<bool()> isRevealActive, QWidget* parent)
    : QWidget(parent), state_(state), assignmentNavigation_(assignmentNavigation), content_(std::move(content)),
      isRevealActive_(std::move(isRevealActive)) {
    setObjectName(QStringLiteral("match.panel"));
    buildSkeleton();
    connect(&FocusNotifications::center(), &FocusNotifications::posted, this,
            [this](const QString& name, const std::optional<std::filesystem::path>& file) {
                auto* nav = navigation();
                if (!present_ || !nav) return;
                if (name == QLatin1String(focusDeduzEzuruCandidatesNotification)) {
                    state_.clearVideoSelection();
                    state_.clearAudioSelection();
                    nav->enter();
                } else if (name == QLatin1String(deduzEzuruUndoRestoredAudioFocusNotification)) {
                    if (!state_.showInspector() || !nav->isKeyboardEngaged() || !file) return;
                    state_.clearVideoSelection();
                    state_.clearAudioSelection();
                    nav->focusAudio(*file);
                }
            });
    connect(&state_, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("showInspector") && !state_.showInspector()) {
            if (auto* nav = navigation()) {
                // Read before disengaging: the bridge gives the focus up at once.
                const bool held =
                    present_ && responderLink_ && responderLink_->isVisible() && responderLink_->holdsFocus();
                nav->disengage();
                if (held) FocusNotifications::center().post(restoreDropZoneKeyboardFocusNotification);
            }
        }
    });
}

DeduzEzuruPanel::~DeduzEzuruPanel() {
    // Rows tell the navigations they leave while this panel still stands.
    assignmentsColumn_->clear();
    unmatchedColumn_->clear();
    if (auto* nav = navigation()) {
        nav->onChange = nullptr;
        nav->post = nullptr;
    }
}

DeduzEzuruCandidateNavigation* DeduzEzuruPanel::navigation() const {
    return presentation_ ? &presentation_->candidateNavigation() : nullptr;
}

QWidget* DeduzEzuruPanel::sectionWrapper(int index) const {
    const QWidget* wrappers[] = {questionWrapper_, assignmentsWrapper_, unmatchedWrapper_,
                                 videosWrapper_,   supersededWrapper_,  retryWrapper_};
    return index >= 0 && index < 6 ? const_cast<QWidget*>(wrappers[index]) : nullptr;
}

void DeduzEzuruPanel::buildSkeleton() {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    auto* header = new QWidget(this);
    header->setMinimumHeight(28);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    auto* glyph = new InspectorSymbol("chain", QSize(17, 11), DesignSystem::secondaryInk(), header);
    headerRow->addWidget(glyph);
    headerRow->addWidget(
        new InspectorLabel(panelText("match.panel.title"), InspectorFont::subheadlineSemibold, DesignSystem::ink(), false, header),
        1);
    headerRow->addSpacing(8);
    exportButton_ = new SymbolButton("square.and.arrow.up", header);
    exportButton_->setObjectName(QStringLiteral("export.unmatched.button"));
    exportButton_->setToolTip(panelText("export.unmatched.button.help"));
    exportButton_->setAccessibleName(panelText("export.unmatched.button.help"));
    connect(exportButton_, &QPushButton::clicked, this, [this] { state_.exportUnmatchedAudioReport(); });
    headerRow->addWidget(exportButton_);
    clearOpenButton_ = new StyledButton(panelText("match.clearOpen"), panelSecondary(), header);
    clearOpenButton_->setObjectName(QStringLiteral("match.clearOpen"));
    clearOpenButton_->setToolTip(panelText("match.clearOpen.help"));
    clearOpenButton_->setAccessibleName(panelText("match.clearOpen.a11y"));
    connect(clearOpenButton_, &QPushButton::clicked, this, [this] { state_.clearOpenDeduzEzuruItems(); });
    headerRow->addWidget(clearOpenButton_);
    column_->addWidget(header);

    QVBoxLayout* inner = nullptr;
    auto* counts = paddedWrapper(this, 4, &inner);
    countsLabel_ = new InspectorLabel({}, InspectorFont::caption, DesignSystem::secondaryInk(), true, counts);
    countsLabel_->setObjectName(QStringLiteral("match.counts"));
    inner->addWidget(countsLabel_);
    column_->addWidget(counts);
    tiersLabel_ = new InspectorLabel({}, InspectorFont::caption, DesignSystem::secondaryInk(), true, this);
    tiersLabel_->setObjectName(QStringLiteral("match.counts.tiers"));
    column_->addWidget(tiersLabel_);

    questionWrapper_ = paddedWrapper(this, 16, &inner);
    column_->addWidget(questionWrapper_);

    assignmentsWrapper_ = paddedWrapper(this, 12, &inner, 6);
    assignmentsToggle_ =
        new InspectorDisclosureButton(panelText("match.evidence.assignments"), InspectorFont::caption, false, assignmentsWrapper_);
    assignmentsToggle_->setObjectName(QStringLiteral("match.evidence.assignments"));
    assignmentsToggle_->onToggle = [this](bool expanded) {
        if (presentation_) presentation_->setAssignmentsExpanded(expanded);
    };
    inner->addWidget(assignmentsToggle_);
    assignmentsColumn_ = new LazyKeyedColumn(12, 80, assignmentsWrapper_);
    assignmentsColumn_->onHeightChanged = [this](double height) { reportLayout(height); };
    inner->addWidget(assignmentsColumn_);
    column_->addWidget(assignmentsWrapper_);

    unmatchedWrapper_ = paddedWrapper(this, 20, &inner);
    inner->addWidget(makeInspectorSectionHeader(panelText("match.section.unmatchedAudio"), "waveform.badge.exclamationmark",
                                                unmatchedWrapper_));
    inner->addSpacing(4);
    inner->addWidget(new InspectorLabel(panelText("match.section.unmatchedAudio.hint"), InspectorFont::caption,
                                        DesignSystem::secondaryInk(), true, unmatchedWrapper_));
    inner->addSpacing(12);
    unmatchedColumn_ = new LazyKeyedColumn(16, 90, unmatchedWrapper_);
    inner->addWidget(unmatchedColumn_);
    column_->addWidget(unmatchedWrapper_);

    videosWrapper_ = paddedWrapper(this, 24, &inner);
    inner->addWidget(makeInspectorSectionHeader(panelText("match.section.videosWithoutAudio"), "film", videosWrapper_));
    inner->addSpacing(4);
    inner->addWidget(new InspectorLabel(panelText("match.section.videosWithoutAudio.hint"), InspectorFont::caption,
                                        DesignSystem::secondaryInk(), true, videosWrapper_));
    inner->addSpacing(12);
    videosRows_ = new QWidget(videosWrapper_);
    auto* videoList = new QVBoxLayout(videosRows_);
    videoList->setContentsMargins(0, 0, 0, 0);
    videoList->setSpacing(4);
    inner->addWidget(videosRows_);
    column_->addWidget(videosWrapper_);

    supersededWrapper_ = paddedWrapper(this, 24, &inner);
    supersededToggle_ = new InspectorDisclosureButton(panelText("match.section.superseded"),
                                                      InspectorFont::subheadlineSemibold, false, supersededWrapper_);
    supersededToggle_->setObjectName(QStringLiteral("match.section.superseded"));
    supersededToggle_->onToggle = [this](bool expanded) {
        if (presentation_) presentation_->setSupersededExpanded(expanded);
    };
    inner->addWidget(supersededToggle_);
    supersededRows_ = new QWidget(supersededWrapper_);
    auto* supersededList = new QVBoxLayout(supersededRows_);
    supersededList->setContentsMargins(0, 12, 0, 0);
    supersededList->setSpacing(8);
    inner->addWidget(supersededRows_);
    column_->addWidget(supersededWrapper_);

    retryWrapper_ = paddedWrapper(this, 16, &inner);
    retryButton_ = new StyledButton(panelText("match.retry"), panelSecondary(), retryWrapper_);
    retryButton_->setObjectName(QStringLiteral("match.retry"));
    retryButton_->setToolTip(panelText("match.retry.help"));
    connect(retryButton_, &QPushButton::clicked, this, [this] { state_.startDeduzEzuruRetry(); });
    inner->addWidget(retryButton_, 0, Qt::AlignLeft);
    column_->addWidget(retryWrapper_);

    // Behind everything at the top-leading corner, out of the accessibility tree.
    responder_ = new CandidateKeyboardResponderView(this);
    responder_->setObjectName(QStringLiteral("match.candidateKeyboard"));
    responder_->setGeometry(0, 0, 1, 1);
    responder_->setAccessibleName(QString());
    responder_->lower();
}

void DeduzEzuruPanel::setPresentation(InspectorPresentation* presentation) {
    if (presentation_ == presentation) return;
    // The rows were made against the old presentation and its candidate
    // navigation, which the caller deletes next: they leave it now.
    assignmentsColumn_->clear();
    unmatchedColumn_->clear();
    if (auto* old = navigation()) {
        old->onChange = nullptr;
        old->post = nullptr;
    }
    if (presentation_) presentation_->disconnect(this);
    presentation_ = presentation;
    entries_.clear();
    audioOrderSent_ = false;
    if (presentation_) {
        connect(presentation_, &InspectorPresentation::changed, this, [this] { scheduleRebuild(); });
        observeNavigation();
    }
    scheduleRebuild();
}

void DeduzEzuruPanel::observeNavigation() {
    auto* nav = navigation();
    nav->post = [](std::string_view name, const std::optional<DeduzEzuruCandidateNavigation::URL>& object) {
        FocusNotifications::center().post(std::string(name).c_str(), object);
    };
    QPointer<DeduzEzuruPanel> self(this);
    nav->onChange = [self](DeduzEzuruCandidateNavigation::Property property) {
        if (!self) return;
        self->updateBridge();
        // The marks of the focused candidate and the accept buttons follow the focus.
        if (property == DeduzEzuruCandidateNavigation::Property::focusedKey) self->scheduleRebuild();
    };
}

void DeduzEzuruPanel::setResult(std::optional<MatchResult> result) {
    if (result_ == result) return;
    result_ = std::move(result);
    scheduleRebuild();
}

void DeduzEzuruPanel::setPresent(bool present) {
    if (present_ == present) return;
    present_ = present;
    if (!present_) {
        assignmentsColumn_->clear();
        unmatchedColumn_->clear();
    }
    scheduleRebuild();
}

void DeduzEzuruPanel::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (rebuildPending_) rebuildNow();
    });
}

void DeduzEzuruPanel::rebuildNow() {
    rebuildPending_ = false;
    if (!presentation_ || !present_ || !result_) {
        updateBridge();
        return;
    }
    const MatchResult& result = *result_;
    exportButton_->setEnabled(state_.deduzEzuruResult() && !state_.deduzEzuruResult()->unmatchedAudio.empty());
    const auto [pictures, unmatched] = state_.deduzEzuruSummaryCounts();
    // Each count with its own noun, so that one picture reads in the singular.
    countsLabel_->setText(QString::fromStdString(
        localizedFormat("match.counts", {localizedFormat("match.counts.pictures", {pictures}),
                                         localizedFormat("match.counts.unmatched", {unmatched})})));
    const auto [high, lower] = state_.deduzEzuruTierCounts();
    tiersLabel_->setVisible(high + lower >= 1);
    tiersLabel_->setText(QString::fromStdString(localizedFormat("match.counts.tiers", {high, lower})));

    rebuildQuestion();
    assignmentsWrapper_->setVisible(!result.pairs.empty());
    rebuildAssignments();
    unmatchedWrapper_->setVisible(!result.unmatchedAudio.empty());
    rebuildUnmatched();
    videosWrapper_->setVisible(!result.videosWithoutAudio.empty());
    supersededWrapper_->setVisible(!result.supersededVideos.empty());
    rebuildFileSections();
    retryWrapper_->setVisible(state_.canRetryDeduzEzuru());

    std::vector<std::filesystem::path> order;
    for (const UnmatchedAudio& entry : result.unmatchedAudio) order.push_back(entry.audioURL);
    if (!audioOrderSent_ || order != audioOrder_) {
        audioOrder_ = order;
        audioOrderSent_ = true;
        navigation()->setAudioOrder(std::move(order));
    }
    updateBridge();
}

void DeduzEzuruPanel::rebuildQuestion() {
    if (questionBlock_) {
        questionBlock_->hide();
        questionBlock_->deleteLater();
        questionBlock_ = nullptr;
    }
    const auto open = state_.openDeduzEzuruQuestion();
    const bool shown = showsDecisionQuestion(open, presentation_->dismissedQuestion(), state_.isDeduzEzuruBusy(),
                                             state_.isDeduzEzuruPaused());
    questionWrapper_->setVisible(shown);
    if (!shown) return;
    const MatchDecisionQuestion question = *open;
    // One element for assistive technology, its texts and buttons inside it.
    auto* block = new InspectorGroup(questionWrapper_);
    block->setObjectName(QStringLiteral("match.decisionQuestion"));
    block->setAccessibleName(panelText("match.question.title"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new InspectorLabel(panelText("match.question.title"), InspectorFont::subheadlineSemibold,
                                         DesignSystem::ink(), true, block));
    column->addWidget(new InspectorLabel(shownFileName(question.audioURL), InspectorFont::captionSemibold,
                                         DesignSystem::ink(), true, block));
    auto* impact = new InspectorLabel(
        QString::fromStdString(localizedFormat("match.question.impact",
                                               {static_cast<std::int64_t>(question.affectedAudioURLs.size())})),
        InspectorFont::caption, DesignSystem::secondaryInk(), true, block);
    impact->setObjectName(QStringLiteral("match.question.impact"));
    column->addWidget(impact);
    QPointer<DeduzEzuruPanel> self(this);
    for (const auto& candidate : question.candidateURLs) {
        const QString name = shownFileName(candidate);
        auto* choice = new StyledButton(name, panelSecondary(), block);
        choice->setObjectName(QStringLiteral("match.question.answer.") + name);
        choice->setAccessibleName(
            QString::fromStdString(localizedFormat("match.question.choose", {name.toStdString()})));
        connect(choice, &QPushButton::clicked, this, [self, question, candidate] {
            if (!self) return;
            if (self->state_.answerDeduzEzuruQuestion(question, candidate))
                if (auto* nav = self->navigation()) nav->advanceAfterAssignment(question.audioURL);
        });
        column->addWidget(choice);
    }
    auto* leave = new InspectorPlainButton(panelText("match.question.leaveOpen"), InspectorFont::caption, block);
    leave->setObjectName(QStringLiteral("match.question.leaveOpen"));
    connect(leave, &QAbstractButton::clicked, this, [self, question] {
        if (self && self->presentation_) self->presentation_->setDismissedQuestion(question);
    });
    column->addWidget(leave, 0, Qt::AlignLeft);
    column->addWidget(new InspectorLabel(panelText("match.question.hint"), InspectorFont::caption2,
                                         DesignSystem::secondaryInk(), true, block));
    questionWrapper_->layout()->addWidget(block);
    questionBlock_ = block;
}

void DeduzEzuruPanel::rebuildAssignments() {
    const bool expanded = presentation_->assignmentsExpanded();
    assignmentsToggle_->setChecked(expanded);
    assignmentsColumn_->setVisible(expanded && assignmentsWrapper_->isVisibleTo(this));
    if (!expanded || result_->pairs.empty()) {
        assignmentsColumn_->clear();
        return;
    }
    std::vector<InspectorScrollTarget> keys;
    for (const MatchPair& pair : state_.assignmentEvidenceIndex().orderedPairs)
        keys.push_back(InspectorScrollTarget::assignment(pair));
    QPointer<DeduzEzuruPanel> self(this);
    assignmentsColumn_->setRows(std::move(keys), [self](const InspectorScrollTarget& key, std::size_t,
                                                        QWidget* parent) -> LazyColumnRow* {
        if (!self || !key.pair()) return nullptr;
        DeduzEzuruPanel& panel = *self;
        const MatchPair pair = *key.pair();
        AssignmentEvidenceBlock::Fields fields;
        fields.pair = pair;
        if (const auto found = panel.result_->pairEvidence.find(pair); found != panel.result_->pairEvidence.end())
            fields.evidence = found->second;
        fields.isSelected = panel.state_.assignmentEvidenceIndex().isSelected(pair, panel.state_.activeAudioSelection());
        fields.isPrimary = panel.assignmentNavigation_.targetPair() == pair;
        const std::uint64_t generation = panel.assignmentNavigation_.measurementGeneration();
        fields.measurementGeneration = generation;
        fields.onHead = [self, pair, generation](const QRectF& frame) {
            if (self) self->assignmentNavigation_.recordHeadFrame(frame, pair, generation, self->isRevealActive_());
        };
        fields.onHeadGone = [self, pair, generation] {
            if (self) self->assignmentNavigation_.headDidDisappear(pair, generation);
        };
        return new AssignmentEvidenceBlock(panel.state_, std::move(fields), panel.content_, parent);
    });
}

void DeduzEzuruPanel::refreshMeasurements() {
    if (!present_ || !assignmentsColumn_->isVisible()) return;
    const std::uint64_t generation = assignmentNavigation_.measurementGeneration();
    QPointer<DeduzEzuruPanel> self(this);
    for (LazyColumnRow* row : assignmentsColumn_->liveRows()) {
        auto* block = qobject_cast<AssignmentEvidenceBlock*>(row);
        if (!block) continue;
        const MatchPair pair = block->fields().pair;
        block->setPrimary(
            assignmentNavigation_.targetPair() == pair, generation,
            [self, pair, generation](const QRectF& frame) {
                if (self) self->assignmentNavigation_.recordHeadFrame(frame, pair, generation, self->isRevealActive_());
            },
            [self, pair, generation] {
                if (self) self->assignmentNavigation_.headDidDisappear(pair, generation);
            });
    }
    reportLayout(assignmentsColumn_->totalHeight());
}

void DeduzEzuruPanel::reportLayout(double height) {
    if (!present_ || !assignmentsColumn_->isVisible()) return;
    const AssignmentSectionLayout layout{assignmentNavigation_.measurementGeneration(), height};
    if (lastLayout_ == layout) return;
    lastLayout_ = layout;
    assignmentNavigation_.recordLayout(layout.generation, layout.height, isRevealActive_());
}

void DeduzEzuruPanel::rebuildUnmatched() {
    if (result_->unmatchedAudio.empty()) {
        unmatchedColumn_->clear();
        entries_.clear();
        return;
    }
    std::vector<InspectorScrollTarget> keys;
    std::map<std::filesystem::path, EntryState> kept;
    for (const UnmatchedAudio& entry : result_->unmatchedAudio) {
        keys.push_back(InspectorScrollTarget::unmatchedAudio(entry.audioURL));
        if (auto found = entries_.find(entry.audioURL); found != entries_.end()) kept.emplace(*found);
    }
    entries_ = std::move(kept);
    const auto blocked = blockedCandidatesByAudio(*result_);
    QPointer<DeduzEzuruPanel> self(this);
    unmatchedColumn_->setRows(std::move(keys), [self, blocked](const InspectorScrollTarget& key, std::size_t index,
                                                              QWidget* parent) -> LazyColumnRow* {
        if (!self || !key.audioURL()) return nullptr;
        DeduzEzuruPanel& panel = *self;
        const auto& list = panel.result_->unmatchedAudio;
        const auto found = std::find_if(list.begin(), list.end(),
                                        [&key](const UnmatchedAudio& e) { return e.audioURL == *key.audioURL(); });
        if (found == list.end()) return nullptr;
        EntryState& entry = panel.entries_[found->audioURL];
        const SuggestionTaskKey taskKey = UnmatchedAudioEntryView::suggestionTaskKey(panel.state_, *found);
        if (entry.key != taskKey) {
            // A new key drops the task under way and what it had found.
            entry = EntryState{taskKey, std::nullopt, false, 0};
        }
        UnmatchedAudioEntryView::Fields fields;
        fields.entry = *found;
        fields.blockedCandidates = entryBlockedCandidates(blocked, found->audioURL);
        fields.groupOrder = static_cast<std::int64_t>(index);
        fields.suggestion = entry.suggestion;
        fields.suggestionResolved = entry.resolved;
        fields.onAssign = [self](const Key& k) {
            if (self) self->assignCandidate(k);
        };
        const auto audio = found->audioURL;
        fields.onAppear = [self, audio] {
            if (self) self->startSuggestionTask(audio);
        };
        return new UnmatchedAudioEntryView(panel.state_, *panel.navigation(), *panel.presentation_, std::move(fields),
                                           parent);
    });
}

void DeduzEzuruPanel::startSuggestionTask(const std::filesystem::path& audioURL) {
    EntryState& entry = entries_[audioURL];
    if (entry.resolved || entry.token != 0 || !entry.key) return;
    if (!entry.key->displayCandidates.empty()) {
        // Free candidates of its own: nothing to look up.
        entry.resolved = true;
        return;
    }
    entry.token = ++nextToken_;
    const std::uint64_t token = entry.token;
    QPointer<DeduzEzuruPanel> self(this);
    // One turn of the event loop first, so that a burst of changes runs it once.
    QTimer::singleShot(0, this, [self, audioURL, token] {
        if (!self) return;
        auto found = self->entries_.find(audioURL);
        if (found == self->entries_.end() || found->second.token != token) return;
        EntryState& state = found->second;
        state.token = 0;
        state.suggestion = self->state_.nearestCandidateSuggestion(audioURL);
        state.resolved = true;
        self->unmatchedColumn_->rebuildRow(InspectorScrollTarget::unmatchedAudio(audioURL));
    });
}

void DeduzEzuruPanel::rebuildFileSections() {
    clearLayout(videosRows_->layout());
    clearLayout(supersededRows_->layout());
    QPointer<DeduzEzuruPanel> self(this);
    auto removePicture = [self](const std::filesystem::path& url) {
        return [self, url] {
            if (!self) return;
            AppState* state = &self->state_;
            state->performUndoable([state, url] { state->removeDeduzEzuruVideo(url); });
        };
    };
    for (const auto& url : result_->videosWithoutAudio) {
        PanelFileRow::Fields fields;
        fields.url = url;
        fields.onRemove = removePicture(url);
        videosRows_->layout()->addWidget(new PanelFileRow(std::move(fields), videosRows_));
    }
    const bool expanded = presentation_->supersededExpanded();
    supersededToggle_->setChecked(expanded);
    supersededRows_->setVisible(expanded);
    if (!expanded) return;
    for (const SupersededVideo& superseded : result_->supersededVideos) {
        auto* item = new QWidget(supersededRows_);
        auto* column = new QVBoxLayout(item);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        PanelFileRow::Fields fields;
        fields.url = superseded.videoURL;
        fields.onRemove = removePicture(superseded.videoURL);
        column->addWidget(new PanelFileRow(std::move(fields), item));
        const QString newer = shownFileName(superseded.supersededByURL);
        auto* by = new InspectorLabel(
            QString::fromStdString(localizedFormat("match.superseded.by", {newer.toStdString()})),
            InspectorFont::caption2, DesignSystem::secondaryInk(), false, item);
        by->setToolTip(newer);
        by->setContentsMargins(12, 0, 0, 0);
        column->addWidget(by);
        supersededRows_->layout()->addWidget(item);
    }
}

std::optional<QRectF> DeduzEzuruPanel::frameOf(const InspectorScrollTarget& target, QWidget* content) const {
    LazyKeyedColumn* column = target.isAssignment() ? assignmentsColumn_ : unmatchedColumn_;
    if (!column->isVisibleTo(content)) return std::nullopt;
    const auto frame = column->rowFrame(target);
    if (!frame) return std::nullopt;
    return frame->translated(column->mapTo(content, QPoint(0, 0)));
}

void DeduzEzuruPanel::assignCandidate(const Key& key) {
    bool assigned = false;
    AppState* state = &state_;
    state->performUndoable([state, &assigned, key] { assigned = state->assignAudioToVideo(key.audioURL, key.videoURL, true); });
    if (assigned)
        if (auto* nav = navigation()) nav->advanceAfterAssignment(key.audioURL);
}

void DeduzEzuruPanel::bridgeMove(int step) {
    if (auto* nav = navigation()) nav->move(step);
}

void DeduzEzuruPanel::bridgeConfirm() {
    auto* nav = navigation();
    if (!nav || !nav->focusedKey()) return;
    assignCandidate(*nav->focusedKey());
}

bool DeduzEzuruPanel::bridgeMoveColumn(int direction) {
    if (direction >= 0) return false;
    if (auto* nav = navigation()) nav->reset();
    FocusNotifications::center().post(focusDropZoneAudioLaneNotification);
    return true;
}

void DeduzEzuruPanel::bridgeEscape() {
    if (auto* nav = navigation()) nav->reset();
    FocusNotifications::center().post(restoreDropZoneKeyboardFocusNotification);
}

void DeduzEzuruPanel::updateBridge() {
    auto* nav = navigation();
    if (!nav) return;
    QPointer<DeduzEzuruPanel> self(this);
    CandidateKeyboardBridge bridge;
    bridge.navigation = nav;
    bridge.focusRequestID = nav->focusRequestID();
    bridge.isActive = present_ && nav->isKeyboardEngaged() && nav->focusedKey().has_value();
    bridge.onMove = [self](int step) {
        if (self) self->bridgeMove(step);
    };
    bridge.onConfirm = [self] {
        if (self) self->bridgeConfirm();
    };
    bridge.onMoveColumn = [self](int direction) { return self && self->bridgeMoveColumn(direction); };
    bridge.onEscape = [self] {
        if (self) self->bridgeEscape();
    };
    bridge.update(*responder_, responderLink_);
}

}  // namespace tarvello
