#include "Tarvello/App/MainView/InspectorPanelView.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtGui/QShowEvent>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/InspectorScrollGeometryProbe.h"
#include "Tarvello/App/MainView/InspectorWidgets.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "Tarvello/App/Workspace/WorkspaceAnimation.h"

namespace tarvello {

namespace {

// Out of view the panel stays alive, but assistive technology no longer
// meets it or anything inside it.
class InspectorPanelAccessible : public QAccessibleWidget {
public:
    explicit InspectorPanelAccessible(InspectorPanelView* panel) : QAccessibleWidget(panel, QAccessible::Pane) {}
    bool inView() const { return static_cast<InspectorPanelView*>(widget())->isInView(); }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (!inView()) state.invisible = true;
        return state;
    }
    int childCount() const override { return inView() ? QAccessibleWidget::childCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        return inView() ? QAccessibleWidget::child(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return inView() ? QAccessibleWidget::indexOfChild(child) : -1;
    }
};

QAccessibleInterface* inspectorPanelAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::InspectorPanelView") && object->isWidgetType())
        return new InspectorPanelAccessible(static_cast<InspectorPanelView*>(object));
    return nullptr;
}

}  // namespace

MonoSkippedSection::MonoSkippedSection(std::vector<std::filesystem::path> files,
                                       std::function<void(const std::filesystem::path&)> onRemove, QWidget* parent)
    : QWidget(parent), files_(std::move(files)) {
    setObjectName(QStringLiteral("inspector.mono"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QWidget(this);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    titleRow->addWidget(new InspectorSymbol("waveform", QSize(16, 13), DesignSystem::secondaryInk(), title));
    titleRow->addWidget(new InspectorLabel(QString::fromStdString(localized("inspector.mono.title")),
                                           InspectorFont::subheadlineSemibold, DesignSystem::ink(), false, title),
                        1);
    column->addWidget(title);
    column->addSpacing(4);
    column->addWidget(new InspectorLabel(QString::fromStdString(localized("inspector.mono.hint")),
                                         InspectorFont::caption, DesignSystem::secondaryInk(), true, this));
    column->addSpacing(12);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(4);
    for (const auto& url : files_) {
        PanelFileRow::Fields fields;
        fields.url = url;
        fields.onRemove = [onRemove, url] { onRemove(url); };
        rows->addWidget(new PanelFileRow(std::move(fields), this));
    }
    column->addLayout(rows);
}

InspectorPanelView::InspectorPanelView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), presentation_(std::make_unique<InspectorPresentation>()) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(inspectorPanelAccessibleFactory);
        return true;
    }();
    (void)accessibleInstalled;
    setObjectName(QStringLiteral("inspectorPanelView"));
    setReduceMotion(prefersReducedMotion());
    setMinimumWidth(width);
    setMaximumWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    // A frame for what it holds, never a stop of its own: Tab goes to its controls.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("Tarvello.AssignmentEvidenceContent"));
    content_->setAutoFillBackground(false);
    contentColumn_ = new QVBoxLayout(content_);
    contentColumn_->setContentsMargins(16, 16, 16, 16);
    contentColumn_->setSpacing(16);
    probe_ = new InspectorScrollGeometryProbe(content_);
    panel_ = new DeduzEzuruPanel(state_, navigation_, QPointer<QWidget>(content_), [this] { return isRevealActive(); },
                                 content_);
    contentColumn_->addWidget(panel_);
    contentColumn_->addStretch(1);
    scroll_->setWidget(content_);
    // The panel draws its background; the scroll area would fill the window colour.
    content_->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);
    probe_->setNavigation(&navigation_);
    probe_->lower();
    empty_ = new PanelEmptyState("inspector.empty", this);

    navigation_.onScroll = [this](const InspectorAssignmentNavigation::ScrollPosition& position, bool) {
        // Disclosures and reveals never animate here.
        applyScroll(position);
    };
    QPointer<InspectorPanelView> self(this);
    navigation_.schedulePass = [self](std::uint64_t token) {
        QTimer::singleShot(0, self, [self, token] {
            if (self) self->navigation_.runRevealPass(token, self->navigationInputs(), self->isRevealActive());
        });
    };
    navigation_.onChange = [self](InspectorAssignmentNavigation::Property property) {
        if (!self || property == InspectorAssignmentNavigation::Property::position) return;
        self->panel_->refreshMeasurements();
    };

    connect(&state_, &AppState::propertyChanged, this, &InspectorPanelView::stateChanged);
    connect(&FocusNotifications::center(), &FocusNotifications::posted, this,
            [this](const QString& name, const std::optional<std::filesystem::path>& file) {
                if (name == QLatin1String(scrollDeduzEzuruAudioNotification)) {
                    if (state_.showInspector() && file) navigation_.revealUnmatchedAudio(navigationInputs(), *file);
                } else if (name == QLatin1String(focusDropZoneAudioLaneNotification)) {
                    navigation_.ignoreCurrentIntent(navigationInputs());
                }
            });
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { measureViewport(); });
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { measureViewport(); });
    // The user scrolls by the bar, the wheel or a drag; programmatic changes never count.
    scroll_->viewport()->installEventFilter(this);
    scroll_->verticalScrollBar()->installEventFilter(this);
    content_->installEventFilter(this);

    replacePresentation();
    updateContent(true);
    working_ = state_.isDeduzEzuruWorking();
    revealActive_ = isRevealActive();
    scrollTargets_ = scrollTargets();
}

InspectorPanelView::~InspectorPanelView() {
    navigation_.onScroll = nullptr;
    navigation_.schedulePass = nullptr;
    navigation_.onChange = nullptr;
    // The content refers to the navigation and the presentation: it goes first.
    delete scroll_;
}

void InspectorPanelView::replacePresentation() {
    // All sections closed, no question left open, no unfolded evidence, a new candidate navigation.
    auto fresh = std::make_unique<InspectorPresentation>();
    connect(fresh.get(), &InspectorPresentation::changed, this, [this] { presentationChanged(); });
    panel_->setPresentation(fresh.get());
    presentation_ = std::move(fresh);
}

InspectorAssignmentNavigation::Inputs InspectorPanelView::navigationInputs() const {
    InspectorAssignmentNavigation::Inputs inputs;
    inputs.showInspector = state_.showInspector();
    inputs.activeAudioSelection = state_.activeAudioSelection();
    inputs.audioSelectionIntent = state_.audioSelectionIntent();
    inputs.sessionID = state_.sessionID();
    inputs.assignmentEvidenceIndex = &state_.assignmentEvidenceIndex();
    inputs.isDeduzEzuruWorking = state_.isDeduzEzuruWorking();
    return inputs;
}

void InspectorPanelView::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    applyWorkspaceMotionPolicy(this, reduce);
}

bool InspectorPanelView::isInView() const { return state_.showInspector(); }

bool InspectorPanelView::isRevealActive() const { return state_.showInspector() && presentation_->assignmentsExpanded(); }

std::vector<InspectorScrollTarget> InspectorPanelView::scrollTargets() const {
    return inspectorScrollTargets(presentation_->assignmentsExpanded(), state_.assignmentEvidenceIndex(),
                                  state_.deduzEzuruResult());
}

namespace {
// With one picture nothing is matched: the mixes go into it as they are, and
// the inspector says so rather than looking idle.
std::string inspectorEmptyText(const AppState& state) {
    const auto& picture = state.referenceVideo();
    const auto& mixes = state.audioFiles();
    if (!picture || mixes.empty()) return localized("inspector.empty");
    const std::string name = picture->url().filename().string();
    if (mixes.size() == 1) return localizedFormat("inspector.singlePicture.oneMix", {name});
    return localizedFormat("inspector.singlePicture.severalMixes", {static_cast<std::int64_t>(mixes.size()), name});
}
}  // namespace

void InspectorPanelView::updateContent(bool resultChanged) {
    const bool matching = state_.deduzEzuruResult().has_value() && state_.hasDeduzEzuruContent();
    panel_->setVisible(matching);
    panel_->setPresent(matching);
    // The file lists change with every probe of a large drop, the result
    // seldom: it is copied and compared only when it or its showing changed.
    if (resultChanged || matching != resultHanded_) {
        panel_->setResult(matching ? state_.deduzEzuruResult() : std::nullopt);
        resultHanded_ = matching;
    }
    const auto& skipped = state_.skippedMonoFiles();
    if (!mono_ || mono_->files() != skipped) {
        if (mono_) {
            mono_->hide();
            mono_->deleteLater();
            mono_ = nullptr;
        }
        if (!skipped.empty()) {
            AppState* state = &state_;
            mono_ = new MonoSkippedSection(skipped, [state](const std::filesystem::path& url) {
                state->dismissSkippedMonoFile(url);
            }, content_);
            contentColumn_->insertWidget(1, mono_);
        }
    }
    empty_->setVisible(!state_.hasDeduzEzuruContent() && skipped.empty());
    empty_->setText(QString::fromStdString(inspectorEmptyText(state_)));
    empty_->raise();
}

void InspectorPanelView::refreshScrollTargets() {
    std::vector<InspectorScrollTarget> next = scrollTargets();
    if (next == scrollTargets_) return;
    std::vector<InspectorScrollTarget> previous = std::move(scrollTargets_);
    scrollTargets_ = next;
    navigation_.scrollTargetsDidChange(previous, next, navigationInputs());
}

void InspectorPanelView::refreshRevealActive() {
    const bool active = isRevealActive();
    if (active == revealActive_) return;
    revealActive_ = active;
    if (active) {
        navigation_.followSelectionIntent(navigationInputs(), true, true);
    } else {
        navigation_.cancelPendingReveal();
        navigation_.invalidateMeasurements();
    }
}

void InspectorPanelView::stateChanged(const QString& name) {
    if (name == QLatin1String("showInspector") && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.invisible = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    if (name == QLatin1String("sessionID")) {
        navigation_.reset();
        replacePresentation();
    }
    if (name == QLatin1String("deduzEzuruResult") || name == QLatin1String("skippedMonoFiles") ||
        name == QLatin1String("deduzEzuruVideos") || name == QLatin1String("audioFiles") ||
        name == QLatin1String("referenceVideo") || name == QLatin1String("sessionID"))
        updateContent(name == QLatin1String("deduzEzuruResult") || name == QLatin1String("sessionID"));
    static const QStringList rebuilders = {
        "activeAudioSelection",     "assignmentEvidenceIndex",  "showInspector",
        "isDeduzEzuruPaused",       "deduzEzuruSuggestionRevision", "deduzEzuruProcessedPairs",
        "deduzEzuruPairsPreparing", "deduzEzuruSettledPairs",   "deduzEzuruRejectedPairs",
        "deduzEzuruAudioURLs",      "deduzEzuruAutomationEnded", "blackLeadAnalysisCount",
        "contentHashAnalysisCount", "audioFiles",               "deduzEzuruVideos"};
    if (rebuilders.contains(name)) panel_->scheduleRebuild();
    // The targets follow the result and its assignments alone.
    if (name == QLatin1String("deduzEzuruResult") || name == QLatin1String("assignmentEvidenceIndex") ||
        name == QLatin1String("sessionID"))
        refreshScrollTargets();
    const auto inputs = navigationInputs();
    if (name == QLatin1String("activeAudioSelection")) navigation_.syncTargetPair(inputs);
    if (name == QLatin1String("audioSelectionIntent")) {
        if (!state_.audioSelectionIntent())
            navigation_.cancelPendingReveal();
        else
            navigation_.followSelectionIntent(inputs, false, isRevealActive());
    }
    if (name == QLatin1String("deduzEzuruResult")) navigation_.refreshReveal(inputs, isRevealActive());
    const bool working = inputs.isDeduzEzuruWorking;
    if (working != working_) {
        working_ = working;
        navigation_.dropUnrevealableTicket(inputs);
    }
    refreshRevealActive();
}

void InspectorPanelView::presentationChanged() {
    refreshScrollTargets();
    refreshRevealActive();
}

void InspectorPanelView::measureViewport() {
    const InspectorViewport viewport{double(scroll_->verticalScrollBar()->value()), double(scroll_->viewport()->height()),
                                     double(content_->height())};
    if (viewport_ == viewport) return;
    viewport_ = viewport;
    navigation_.recordViewport({viewport.offset, viewport.height, viewport.contentHeight}, isRevealActive());
}

void InspectorPanelView::applyScroll(const InspectorAssignmentNavigation::ScrollPosition& position) {
    using Kind = InspectorAssignmentNavigation::ScrollPosition::Kind;
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (content_->layout()) content_->layout()->activate();
    const auto scrollTo = [&](double y) {
        const int value = std::clamp(int(std::lround(y)), bar->minimum(), bar->maximum());
        if (value == bar->value()) return false;
        ++programmaticScrolls_;
        applyingScroll_ = true;
        bar->setValue(value);
        applyingScroll_ = false;
        return true;
    };
    if (position.kind == Kind::offset) {
        scrollTo(position.y);
        return;
    }
    if (position.kind != Kind::target || !position.target) return;
    const auto targetOffset = [&]() -> std::optional<double> {
        const auto frame = panel_->frameOf(*position.target, content_);
        if (!frame) return std::nullopt;
        const double view = scroll_->viewport()->height();
        const double current = bar->value();
        if (position.anchorTop || frame->top() < current) return frame->top();
        if (frame->bottom() > current + view) return frame->bottom() - view;
        return current;
    };
    const auto first = targetOffset();
    if (!first || !scrollTo(*first)) return;
    // Rows made at the new place replace their estimated heights, which moves
    // the target: one more scroll puts it where it was meant to be.
    if (content_->layout()) content_->layout()->activate();
    if (const auto settled = targetOffset()) scrollTo(*settled);
}

bool InspectorPanelView::eventFilter(QObject* watched, QEvent* event) {
    const bool userScroll =
        (event->type() == QEvent::Wheel && (watched == scroll_->viewport() || watched == scroll_->verticalScrollBar())) ||
        (event->type() == QEvent::MouseButtonPress && watched == scroll_->verticalScrollBar());
    if (userScroll && !applyingScroll_)
        navigation_.userDidScroll(navigationInputs(), scroll_->verticalScrollBar()->value());
    if (watched == content_ && event->type() == QEvent::Resize) measureViewport();
    return QWidget::eventFilter(watched, event);
}

void InspectorPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    measureViewport();
    navigation_.followSelectionIntent(navigationInputs(), true, isRevealActive());
}

void InspectorPanelView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    navigation_.cancelPendingReveal();
    navigation_.invalidateMeasurements();
}

void InspectorPanelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    empty_->setGeometry(rect());
    measureViewport();
}

void InspectorPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::panelBackground(), this));
}

}  // namespace tarvello
