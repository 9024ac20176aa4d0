#include "Tarvello/App/QuickDrop/MiniQuickDropView.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMimeData>
#include <QtGui/QAction>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropLayers.h"
#include "Tarvello/App/QuickDrop/QuickDropLooks.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/Job.h"

namespace tarvello {

namespace {

QString quickDropText(const std::string& key) { return QString::fromStdString(localized(key)); }

const QPointF glyphCentre(172, 66.75);
constexpr double glyphSide = 63.5;

// The panel speaks as one element with two named actions.
class MiniQuickDropAccessible : public QAccessibleWidget {
public:
    explicit MiniQuickDropAccessible(MiniQuickDropView* view) : QAccessibleWidget(view, QAccessible::Grouping) {}
    MiniQuickDropView* view() const { return static_cast<MiniQuickDropView*>(widget()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return view()->accessibilitySummary();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QStringList actionNames() const override {
        return {::tarvello::quickDropText("miniQuickDrop.convertOnly"), ::tarvello::quickDropText("action.reset")};
    }
    void doAction(const QString& name) override {
        if (name == ::tarvello::quickDropText("miniQuickDrop.convertOnly")) view()->accessibilityConvertOnly();
        else if (name == ::tarvello::quickDropText("action.reset")) view()->accessibilityReset();
    }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::MiniQuickDropView"))
        return new MiniQuickDropAccessible(static_cast<MiniQuickDropView*>(object));
    return nullptr;
}

}  // namespace

std::vector<MiniDropRules::JobSnapshot> jobSnapshots(const std::vector<JobPtr>& jobs) {
    std::vector<MiniDropRules::JobSnapshot> snapshots;
    snapshots.reserve(jobs.size());
    for (const auto& job : jobs)
        if (job) snapshots.push_back({job->listPhase(), job->state()});
    return snapshots;
}

OptionClickView::OptionClickView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    startWindowMove = [](QWidget* window) {
        if (QWindow* handle = window ? window->windowHandle() : nullptr) handle->startSystemMove();
    };
}

void OptionClickView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    if (event->modifiers() & Qt::AltModifier) {
        if (action) action();
        return;
    }
    if (startWindowMove) startWindowMove(window());
}

MiniQuickDropView::Environment MiniQuickDropView::Environment::system() {
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    Environment environment;
    environment.now = [clock] { return static_cast<double>(clock->nsecsElapsed()) / 1e9; };
    environment.referenceTime = &PoeticProcessGlyph::systemReferenceTime;
    environment.forceField = MiniQuickDropForceField::Environment::system();
    environment.reduceMotion = &prefersReducedMotion;
    return environment;
}

MiniQuickDropView::MiniQuickDropView(AppState& appState, Environment environment, QWidget* parent)
    : QWidget(parent), appState_(appState), environment_(std::move(environment)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    reduceMotion_ = environment_.reduceMotion && environment_.reduceMotion();
    setFixedSize(panelWidth, panelHeight);
    setAcceptDrops(true);
    setAttribute(Qt::WA_TranslucentBackground);

    glyph_ = new PoeticProcessGlyph(this, environment_.referenceTime);
    glyph_->setGeometry(QRectF(glyphCentre.x() - glyphSide / 2, glyphCentre.y() - glyphSide / 2, glyphSide, glyphSide)
                            .toAlignedRect());
    label_ = new BaselineLabelView(this);
    label_->setGeometry(0, 0, panelWidth, panelHeight);
    optionClick_ = new OptionClickView(this);
    optionClick_->setGeometry(0, 0, panelWidth, panelHeight);
    optionClick_->action = [this] { appState_.toggleMiniForceField(); };
    forceField_ = new MiniQuickDropForceField(this, environment_.forceField);
    forceField_->setGeometry(0, 0, panelWidth, panelHeight);

    poll_.setInterval(static_cast<int>(MiniDropRules::pollSeconds * 1000));
    poll_.callOnTimeout(this, [this] {
        refreshPhase(environment_.now());
        updateControls();
    });
    shimmer_.setInterval(50);
    shimmer_.callOnTimeout(this, &MiniQuickDropView::shimmerTick);

    connect(&appState_, &AppState::propertyChanged, this, &MiniQuickDropView::scheduleSync);
    connect(&appState_.jobManager(), &JobManager::jobsChanged, this, [this] {
        watchJobs();
        scheduleSync();
    });
    watchJobs();
    signature_ = MiniDropRules::statusSignature(facts(), jobSnapshots(appState_.jobManager().jobs()));
    updateControls();
}

MiniQuickDropView::~MiniQuickDropView() {
    for (auto& connection : jobConnections_) disconnect(connection);
    if (shown_) appState_.isMiniModeActive.set(false);
}

void MiniQuickDropView::watchJobs() {
    for (auto& connection : jobConnections_) disconnect(connection);
    jobConnections_.clear();
    for (const auto& job : appState_.jobManager().jobs()) {
        if (!job) continue;
        jobConnections_.push_back(connect(job.get(), &Job::listPhaseChanged, this, &MiniQuickDropView::scheduleSync));
    }
}

MiniDropRules::Facts MiniQuickDropView::facts() const {
    MiniDropRules::Facts facts;
    facts.isCheckingFiles = appState_.checkingFilesDepth() >= 1;
    facts.isDeduzEzuruBusy = appState_.isDeduzEzuruBusy();
    facts.isAwaitingAudio = appState_.isAwaitingAudio();
    facts.isAwaitingVideo = appState_.isAwaitingVideo();
    facts.needsMainWindowAttention = appState_.needsMainWindowAttention();
    return facts;
}

bool MiniQuickDropView::hasVideo() const {
    return appState_.referenceVideo().has_value() || !appState_.extraVideos().empty() ||
           !appState_.deduzEzuruVideos().empty();
}

bool MiniQuickDropView::hasAnyFiles() const { return hasVideo() || !appState_.audioFiles().empty(); }

bool MiniQuickDropView::canConvertOnly() const {
    MiniDropRules::Workspace workspace;
    workspace.hasVideo = hasVideo();
    workspace.hasAudio = !appState_.audioFiles().empty();
    // The settings are asked only when their answer matters.
    if (workspace.hasVideo != workspace.hasAudio) {
        workspace.videoSettingsRequestConversion = workspace.hasVideo && appState_.videoSettingsRequestConversion();
        workspace.audioSettingsDifferFromStandard = workspace.hasAudio && appState_.audioSettingsDifferFromStandard();
    }
    return MiniDropRules::canConvertOnly(display_, facts(), workspace);
}

QString MiniQuickDropView::statusText() const {
    const auto status = MiniDropRules::statusText(display_, appState_.waitsForMatching());
    if (!status.count) return quickDropText(status.key);
    return QString::fromStdString(
        localizedFormat(status.key, {FormatArgument(status.count->first), FormatArgument(status.count->second)}));
}

const char* MiniQuickDropView::forceFieldLabelKey() const {
    return MiniDropRules::forceFieldLabelKey(appState_.miniForceFieldRetainedKind(), hasVideo(),
                                             !appState_.audioFiles().empty());
}

QString MiniQuickDropView::accessibilitySummary() const {
    return QString::fromStdString(MiniDropRules::accessibilitySummary(
        localized("miniQuickDrop.a11y"), statusText().toStdString(), localized("drop.empty"),
        localized(appState_.isMiniForceFieldEnabled() ? "miniQuickDrop.forceField.active"
                                                      : "miniQuickDrop.forceField.inactive")));
}

void MiniQuickDropView::refreshPhase(double now) {
    MiniDropRules::refreshPhase(display_, facts(), jobSnapshots(appState_.jobManager().jobs()), now);
}

void MiniQuickDropView::scheduleSync() {
    if (syncPending_) return;
    syncPending_ = true;
    QTimer::singleShot(0, this, [this] {
        syncPending_ = false;
        sync();
    });
}

void MiniQuickDropView::sync() {
    const auto current = facts();
    const auto signature = MiniDropRules::statusSignature(current, jobSnapshots(appState_.jobManager().jobs()));
    if (signature != signature_) {
        signature_ = signature;
        refreshPhase(environment_.now());
    }
    updateControls();
    if (shown_ && weiche_.observe(current.needsMainWindowAttention) && environment_.switchToMainWindow) {
        environment_.switchToMainWindow();
        appState_.tellQuickDropLeftOutPairs();
    }
    followBlackLeadInQuestion();
}

void MiniQuickDropView::followBlackLeadInQuestion() {
    const bool wanted = shown_ && appState_.pendingBlackLeadWarning().has_value();
    if (!wanted) {
        // Answered elsewhere, reset, or the window went: the box goes unanswered.
        if (blackLeadInBox_) {
            QMessageBox* stale = blackLeadInBox_;
            blackLeadInBox_ = nullptr;
            stale->disconnect(this);
            stale->close();
            stale->deleteLater();
        }
        return;
    }
    if (blackLeadInBox_) return;
    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("blackLeadInQuestion"));
    box->setWindowModality(Qt::WindowModal);
    const MainViewAlerts::BlackLeadInButtons answers = MainViewAlerts::fillBlackLeadInBox(*box, appState_);
    blackLeadInBox_ = box;
    QPointer<AppState> state(&appState_);
    connect(box, &QMessageBox::finished, this, [this, box, start = QPointer<QPushButton>(answers.start), state] {
        if (blackLeadInBox_ != box) return;
        blackLeadInBox_ = nullptr;
        const bool started = start && box->clickedButton() == start;
        box->deleteLater();
        // The delivery runs from this window, which stays.
        if (state) MainViewAlerts::answerBlackLeadIn(*state, started);
    });
    showAlertTextsPlain(*box);
    box->open();
    // Over the window the files were dropped on, centred on it as a sheet, and
    // whole on its screen when that window stands in a corner.
    QRect placed = box->frameGeometry();
    placed.moveCenter(window()->frameGeometry().center());
    if (const QScreen* screen = window()->screen()) {
        const QRect room = screen->availableGeometry();
        placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width() + 1)));
        placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - placed.height() + 1)));
    }
    box->move(placed.topLeft());
}

bool MiniQuickDropView::showsShimmer() const {
    return !isTargeted_ && display_.runningJobs == 0 && display_.phase != MiniDropPhase::success &&
           appState_.checkingFilesDepth() < 1 && !appState_.isDeduzEzuruBusy();
}

void MiniQuickDropView::updateControls() {
    const bool processing = display_.phase == MiniDropPhase::processing;
    glyph_->configure(display_.phase, display_.batchProgress, reduceMotion_);
    BaselineLabelView::Inputs inputs;
    inputs.text = statusText();
    inputs.baselineFromTop = 128.5;
    inputs.maximumTextWidth = 312;
    inputs.fontSize = 16.5;
    inputs.minimumFontSize = 12.5;
    inputs.textAlpha = increasedContrast_ ? 1.0 : 0.96;
    inputs.usesMonospacedDigits = processing;
    if (!(inputs == label_->inputs())) label_->apply(inputs);
    forceField_->configure(appState_.isMiniForceFieldEnabled(), QuickDropLooks::cornerRadius, reduceMotion_);

    // The control bar: convert on the left, reset on the right, 13 in from the
    // sides and 5 up from the bottom, centred on one 30-point row.
    auto place = [](QWidget* control, int x) {
        control->move(x, panelHeight - 5 - 15 - control->height() / 2);
        control->show();
        control->raise();
    };
    // A control that goes may be the sender of the click that led here.
    auto drop = [](auto& control) {
        if (!control) return;
        control->hide();
        control->deleteLater();
        control = nullptr;
    };
    if (canConvertOnly()) {
        if (!convertButton_) {
            convertButton_ = new MiniQuickDropActionButton("miniQuickDrop.convertOnly", true, [this] {
                if (appState_.hooks.startProcessing) appState_.hooks.startProcessing(appState_);
            }, this);
        }
        place(convertButton_, 13);
    } else {
        drop(convertButton_);
    }
    if (hasAnyFiles()) {
        if (!resetButton_) resetButton_ = makeMiniQuickDropHoldToResetButton([this] { resetWorkspace(); }, this);
        resetButton_->setReduceMotion(reduceMotion_);
        resetButton_->resize(resetButton_->sizeHint());
        place(resetButton_, panelWidth - 13 - resetButton_->width());
    } else {
        drop(resetButton_);
    }

    const bool polls = MiniDropRules::pollsWhile(display_.phase);
    if (polls && !poll_.isActive()) poll_.start();
    if (!polls) poll_.stop();
    const bool shimmerRuns = showsShimmer() && !reduceMotion_ && isVisible();
    if (shimmerRuns && !shimmer_.isActive()) shimmer_.start();
    if (!shimmerRuns) shimmer_.stop();
    setAccessibleName(accessibilitySummary());
    update();
}

QAbstractButton* MiniQuickDropView::convertOnlyButton() const { return convertButton_; }

HoldToResetButton* MiniQuickDropView::resetButton() const { return resetButton_; }

void MiniQuickDropView::setForceFieldSwitch(bool on) {
    if (on == appState_.isMiniForceFieldEnabled()) return;
    if (on) appState_.enableMiniForceField();
    else appState_.disableMiniForceField();
}

QMenu* MiniQuickDropView::makeContextMenu() {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* toggle = menu->addAction(quickDropText(forceFieldLabelKey()));
    toggle->setCheckable(true);
    toggle->setChecked(appState_.isMiniForceFieldEnabled());
    connect(toggle, &QAction::toggled, this, [this](bool on) { setForceFieldSwitch(on); });
    return menu;
}

void MiniQuickDropView::accessibilityConvertOnly() {
    if (canConvertOnly() && appState_.hooks.startProcessing) appState_.hooks.startProcessing(appState_);
}

void MiniQuickDropView::accessibilityReset() {
    if (hasAnyFiles()) resetWorkspace();
}

void MiniQuickDropView::resetWorkspace() {
    // Both lists are read first: clearing the workspace empties them.
    const std::vector<AppState::Path> media = appState_.workspaceMediaURLs();
    const std::vector<AppState::Path> resources = appState_.quickDropWorkResourceURLs();
    appState_.clearWorkspaceForQuickDrop(false);
    appState_.jobManager().cancelJobsReading(AppState::PathSet(media.begin(), media.end()));
    appState_.retireWorkResourcesOfURLs(resources);
}

void MiniQuickDropView::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    updateControls();
}

void MiniQuickDropView::setIncreasedContrast(bool increased) {
    increasedContrast_ = increased;
    updateControls();
}

void MiniQuickDropView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    StillLook look;
    look.dark = appearanceFor(this) == Appearance::dark;
    look.increasedContrast = increasedContrast_;
    look.isTargeted = isTargeted_;
    // The shade lies under the control bar; the controls shown already answer whether there is one.
    look.hasControls = convertButton_ || resetButton_;
    look.phase = display_.phase;
    look.accent = resolve(Palette::accent(), this).rgba();
    // The pixels of the device drawn on now: the screen's, or those of a picture the panel is rendered into.
    look.pixelRatio = std::max(1.0, painter.deviceTransform().m11());
    if (look != stillLook_) renderStillLayers(look);

    // Each frame of the shimmer, and each breath of the glyph (a repaint of
    // its rectangle alone), draws the two still images and the moving layers.
    painter.drawImage(QPointF(0, 0), stillUnder_);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(0, 0, panelWidth, panelHeight);
    if (showsShimmer()) {
        // A repaint of a part (the glyph's breath) keeps the moment the rest of the panel shows.
        if (!paintedShimmerTime_ || event->rect().contains(rect())) paintedShimmerTime_ = shimmerTime();
        MiniQuickDropLayers::paintIdleShimmer(painter, panel, *paintedShimmerTime_);
    } else {
        paintedShimmerTime_.reset();
    }
    if (isTargeted_) MiniQuickDropLayers::paintDropTargetGlow(painter, panel, QColor::fromRgba(look.accent));
    painter.drawImage(QPointF(0, 0), stillOver_);
}

double MiniQuickDropView::shimmerTime() const {
    // Under reduce motion the shimmer stands still at its first moment.
    return reduceMotion_ || !environment_.referenceTime ? 0 : environment_.referenceTime();
}

void MiniQuickDropView::shimmerTick() {
    // The glow is soft: shifted by a pixel or made 1/255 brighter, its picture
    // changes by less than a level. A tick repaints once it has drifted that far.
    const auto now = QuickDropLooks::shimmerAt(shimmerTime());
    const double pixel = 1.0 / devicePixelRatioF();
    const auto painted = paintedShimmerTime_ ? std::optional(QuickDropLooks::shimmerAt(*paintedShimmerTime_)) : std::nullopt;
    if (!painted || std::abs(now.dx - painted->dx) >= pixel || std::abs(now.dy - painted->dy) >= pixel ||
        std::abs(now.opacity - painted->opacity) * 0.5 >= 1.0 / 255)
        update();
}

void MiniQuickDropView::renderStillLayers(const StillLook& look) {
    ++stillLayerRenders_;
    stillLook_ = look;
    const QSize pixels = (QSizeF(panelWidth, panelHeight) * look.pixelRatio).toSize();
    const QRectF panel(0, 0, panelWidth, panelHeight);
    MiniQuickDropLayers::Look layers;
    layers.dark = look.dark;
    layers.increasedContrast = look.increasedContrast;
    layers.isTargeted = look.isTargeted;
    layers.reduceMotion = reduceMotion_;
    layers.phase = look.phase;
    layers.accent = QColor::fromRgba(look.accent);
    auto canvas = [&] {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(look.pixelRatio);
        image.fill(Qt::transparent);
        return image;
    };
    stillUnder_ = canvas();
    {
        QPainter painter(&stillUnder_);
        painter.setRenderHint(QPainter::Antialiasing);
        MiniQuickDropLayers::paintBackdrop(painter, panel, layers);
        MiniQuickDropLayers::paintVeil(painter, panel, layers);
    }
    stillOver_ = canvas();
    {
        QPainter painter(&stillOver_);
        painter.setRenderHint(QPainter::Antialiasing);
        if (look.hasControls) MiniQuickDropLayers::paintControlShade(painter, panel);
        MiniQuickDropLayers::paintGlyphShadow(painter, QPointF(172, 123), look.increasedContrast);
        MiniQuickDropLayers::paintPanelBorder(painter, panel, look.increasedContrast);
    }
}

void MiniQuickDropView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    refreshPhase(environment_.now());
    shown_ = true;
    appState_.isMiniModeActive.set(true);
    updateControls();
    if (weiche_.observe(appState_.needsMainWindowAttention()) && environment_.switchToMainWindow) {
        environment_.switchToMainWindow();
        appState_.tellQuickDropLeftOutPairs();
    }
    followBlackLeadInQuestion();
}

void MiniQuickDropView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    if (shown_) appState_.isMiniModeActive.set(false);
    shown_ = false;
    followBlackLeadInQuestion();
    poll_.stop();
    shimmer_.stop();
}

void MiniQuickDropView::contextMenuEvent(QContextMenuEvent* event) {
    makeContextMenu()->popup(event->globalPos());
    event->accept();
}

namespace {

std::vector<std::filesystem::path> localFiles(const QMimeData* data) {
    return data ? FileDropTarget::droppedLocalFiles(*data) : std::vector<std::filesystem::path>{};
}

}  // namespace

void MiniQuickDropView::setTargeted(bool targeted) {
    if (isTargeted_ == targeted) return;
    isTargeted_ = targeted;
    updateControls();
}

void MiniQuickDropView::dragEnterEvent(QDragEnterEvent* event) {
    if (localFiles(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setTargeted(true);
}

void MiniQuickDropView::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void MiniQuickDropView::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    event->accept();
}

void MiniQuickDropView::dropEvent(QDropEvent* event) {
    auto paths = localFiles(event->mimeData());
    setTargeted(false);
    if (paths.empty()) {
        event->ignore();
        return;
    }
    // Accepted at once; the intake runs on the next turn.
    event->acceptProposedAction();
    QPointer<AppState> state(&appState_);
    QTimer::singleShot(0, &appState_, [state, paths = std::move(paths)] {
        if (state) state->handleDroppedURLs(paths);
    });
}

}  // namespace tarvello
