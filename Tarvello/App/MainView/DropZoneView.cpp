#include "Tarvello/App/MainView/DropZoneView.h"

#include <algorithm>
#include <vector>


#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/AssignmentDropTracker.h"
#include "Tarvello/App/MainView/DeduzEzuruBadge.h"
#include "Tarvello/App/MainView/DropZoneEmptyState.h"
#include "Tarvello/App/MainView/DropZoneNavigation.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/MainView/DropZoneQuickLook.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/NoticeCapsule.h"
#include "Tarvello/App/MainView/RubberBandSelection.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

DropZoneView::GameViewFactory& gameViewFactory() {
    static DropZoneView::GameViewFactory factory;
    return factory;
}

// Properties whose change may add or take away rows of either lane.
bool changesLanes(const QString& name) {
    static const QStringList names{QStringLiteral("deduzEzuruVideos"), QStringLiteral("referenceVideo"),
                                   QStringLiteral("extraVideos"), QStringLiteral("audioFiles"),
                                   QStringLiteral("dropZoneSearchQuery"), QStringLiteral("deduzEzuruAudioURLLists"),
                                   QStringLiteral("stackSum")};
    return names.contains(name);
}

}  // namespace

void DropZoneView::registerGameView(GameViewFactory factory) { gameViewFactory() = std::move(factory); }

DropZoneView::DropZoneView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), audioList_(new AudioListView(state, this)), pictures_(new VideoTileList(state, this)) {
    setObjectName(QStringLiteral("dropZone"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 0, 0);
    layout->setSpacing(0);
    badge_ = new DeduzEzuruBadge(state, this);
    layout->addWidget(badge_);
    layout->addSpacing(0);
    // The lanes side by side: the pictures' column of fixed width, the audio list taking the rest.
    auto* lanes = new QHBoxLayout;
    lanes->setContentsMargins(0, 0, 0, 0);
    lanes->setSpacing(laneSpacing);
    lanes->addWidget(pictures_, 0);
    lanes->addWidget(audioList_, 1);
    layout->addLayout(lanes, 1);
    QPointer<DropZoneView> self(this);
    fileDrop_ = new FileDropTarget(this, [self](std::vector<std::filesystem::path> urls) {
        if (self) self->handleURLDrop(std::move(urls));
    });
    // Installed after the drop target, so it sees each drag event first and lets it pass.
    feedback_ = new LinkDropFeedback(this, 10);
    notice_ = new NoticeCapsule(state, this);
    installEventFilter(this);
    // A file drag the list holds over no row of its own is the zone's.
    audioList_->setOuterFileDrop([this](QEvent& event) {
        showFileDrag(event);
        fileDrop_->take(event);
    });

    band_ = new RubberBandSelection(&frameStore_, this);
    band_->setBaseSelection([this] {
        RubberBandSelection::URLs urls(state_.selectedVideoURLs().begin(), state_.selectedVideoURLs().end());
        urls.insert(state_.selectedAudioURLs().begin(), state_.selectedAudioURLs().end());
        return urls;
    });
    band_->setOnSelect([this](const RubberBandSelection::URLs& urls) {
        state_.applyRubberBandSelection(urls);
        navigation_->clearPreview(false);
    });
    band_->setOnClearEmpty([this] { backgroundClick(); });

    assignmentDrop_ = new AssignmentDropTracker(state, this);
    pictures_->setAssignmentDrop(assignmentDrop_);
    previewSelection_ = new DropZonePreviewSelection(this);
    quickLook_ = new DropZoneQuickLookController(this);
    responder_ = new DropZoneQuickLookResponderView(this);
    responder_->attach(quickLook_);
    navigation_ = new DropZoneNavigation(state, *previewSelection_, *quickLook_, this);
    pictures_->setOnPreviewSelect([this](const DropZonePreviewItem& item) { navigation_->selectPreviewItem(item); });
    audioList_->setOnAudioPreviewSelect(
        [this](const std::filesystem::path& url) { navigation_->selectPreviewItem(DropZonePreviewItem::audio(url)); });
    audioList_->setOnAdditionalPreviewSelect(
        [this](const AdditionalTrackRef& ref) { navigation_->selectPreviewItem(DropZonePreviewItem::additional(ref)); });
    connect(previewSelection_, &DropZonePreviewSelection::revealRequested, this, [this] {
        const auto& item = previewSelection_->item();
        if (!item) return;
        if (item->kind() == DropZonePreviewItem::Case::audio || item->kind() == DropZonePreviewItem::Case::additional)
            audioList_->requestReveal(item->kind() == DropZonePreviewItem::Case::audio ? item->audioURL()
                                                                                        : item->additionalRef()->mainTrack);
        else
            pictures_->reveal(*item);
    });
    connect(&FocusNotifications::center(), &FocusNotifications::posted, this,
            [this](const QString& name, const std::optional<std::filesystem::path>& file) {
                if (name == QLatin1String(restoreDropZoneKeyboardFocusNotification)) navigation_->restoreKeyboardFocus();
                else if (name == QLatin1String(focusDropZoneAudioLaneNotification)) navigation_->focusAudioLaneRequest(file);
            });
    // The lanes are compared once per turn, however many properties changed.
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("deduzEzuruVideos") || name == QLatin1String("audioFiles") ||
            name == QLatin1String("referenceVideo") || name == QLatin1String("extraVideos") ||
            name == QLatin1String("multiMonoVorbereitungen") || name == QLatin1String("aafVorbereitungen"))
            updateContentLayer();
        if (!changesLanes(name) || lanesChangePending_) return;
        lanesChangePending_ = true;
        QTimer::singleShot(0, this, [this] {
            lanesChangePending_ = false;
            navigation_->lanesMayHaveChanged();
        });
    });
    empty_ = new DropZoneEmptyState(this);
    connect(empty_, &DropZoneEmptyState::gameRequested, this, &DropZoneView::startGame);
    empty_->gameAvailable = [] { return bool(gameViewFactory()); };
    navigation_->startKeyboardNavigation();
    updateContentLayer();
    // Rows report where they lie whenever they are drawn or scrolled, before the band reads them.
    audioList_->listView()->viewport()->installEventFilter(this);
    pictures_->viewport()->installEventFilter(this);
    connect(pictures_, &VideoTileList::laidOut, this, &DropZoneView::reportFrames);
    connect(audioList_->listView()->verticalScrollBar(), &QScrollBar::valueChanged, this, &DropZoneView::reportFrames);
    connect(&audioList_->model(), &AudioListModel::refreshed, this, &DropZoneView::reportFrames);
}

DropZoneView::~DropZoneView() {
    navigation_->stopKeyboardNavigation();
    disconnect(&FocusNotifications::center(), nullptr, this, nullptr);
    disconnect(&state_, nullptr, this, nullptr);
    // The children outlive this object's members: nothing of theirs may report any more.
    audioList_->listView()->viewport()->removeEventFilter(this);
    pictures_->viewport()->removeEventFilter(this);
    disconnect(pictures_, nullptr, this, nullptr);
    disconnect(audioList_->listView()->verticalScrollBar(), nullptr, this, nullptr);
    disconnect(&audioList_->model(), nullptr, this, nullptr);
    reporters_.clear();
}

void DropZoneView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

void DropZoneView::placeOverlays() {
    band_->setGeometry(rect());
    responder_->setGeometry(rect());
    // The invitation covers the lanes whole, margins included: their own
    // placeholders' outlines reach into the margin.
    empty_->setGeometry(rect());
    if (game_) game_->setGeometry(rect().adjusted(16, 16, -16, -16));
    std::vector<QWidget*> overlays{empty_};
    if (game_) overlays.push_back(game_);
    overlays.insert(overlays.end(), {band_, responder_, notice_});
    // Raising draws a layer again whole, and the lanes under it: only when
    // another child came above them (a change of the lists asks every time).
    std::vector<QWidget*> stacked;
    for (QObject* child : children())
        if (auto* widget = qobject_cast<QWidget*>(child)) stacked.push_back(widget);
    if (stacked.size() < overlays.size() || !std::equal(overlays.begin(), overlays.end(), stacked.end() - overlays.size()))
        for (QWidget* overlay : overlays) overlay->raise();
    notice_->place();
}

void DropZoneView::updateContentLayer() {
    const bool content = state_.hasContent();
    // The first file that arrives ends the game: content always wins.
    if (content && game_) {
        game_->deleteLater();
        game_ = nullptr;
    }
    empty_->setVisible(!content && !game_);
    // The empty lanes have nothing to scroll; their bars would show beside the invitation
    // and the game, in the margin around them.
    const Qt::ScrollBarPolicy bars = content ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    // Set again, a policy lays the lane out anew.
    if (pictures_->verticalScrollBarPolicy() != bars) pictures_->setVerticalScrollBarPolicy(bars);
    if (audioList_->listView()->verticalScrollBarPolicy() != bars) audioList_->listView()->setVerticalScrollBarPolicy(bars);
    placeOverlays();
}

void DropZoneView::startGame() {
    if (game_ || state_.hasContent() || !gameViewFactory()) return;
    QPointer<DropZoneView> self(this);
    game_ = gameViewFactory()(this, [self] {
        if (!self || !self->game_) return;
        self->game_->deleteLater();
        self->game_ = nullptr;
        self->updateContentLayer();
    });
    if (game_) game_->show();
    updateContentLayer();
}

void DropZoneView::backgroundClick() {
    state_.clearVideoSelection();
    state_.clearAudioSelection();
    navigation_->clearPreview(true);
}

void DropZoneView::removeAllMedia() {
    state_.performUndoable([this] { state_.removeAllMedia(); });
    navigation_->clearPreview(true);
}

void DropZoneView::contextMenuEvent(QContextMenuEvent* event) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QString::fromStdString(localized("action.removeAllMedia")), this, &DropZoneView::removeAllMedia);
    menu->popup(event->globalPos());
    event->accept();
}


bool DropZoneView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this) showFileDrag(*event);
    else if (event->type() == QEvent::Paint || event->type() == QEvent::Resize || event->type() == QEvent::Move ||
             event->type() == QEvent::Hide) {
        // Never lay a lane out on its way to the screen: a change that waits
        // lays it out at its own turn and reports the frames then.
        const bool waits = pictures_->rebuildPending() || audioList_->model().refreshPending();
        if (event->type() != QEvent::Paint || !waits) reportFrames();
    }
    return QWidget::eventFilter(watched, event);
}

void DropZoneView::reportFrames() {
    std::map<QString, std::unique_ptr<DropZoneFrameReporter>> kept;
    auto reportAs = [&](const QString& identity, std::optional<std::filesystem::path> url, const QRectF& frame) {
        auto node = reporters_.extract(identity);
        auto reporter = node ? std::move(node.mapped()) : std::make_unique<DropZoneFrameReporter>(&frameStore_, url);
        reporter->setURL(std::move(url));
        reporter->report(frame);
        kept.emplace(identity, std::move(reporter));
    };
    if (pictures_->isVisible()) {
        const QPoint offset = pictures_->mapTo(this, QPoint(0, 0));
        for (const VideoTileList::Tile& tile : pictures_->tiles())
            reportAs(QStringLiteral("tile:") + QString::fromStdString(tile.url.string()), tile.url, tile.rect.translated(offset));
        // Rows under a tile take their own clicks and are never part of a band.
        for (const auto& [row, rect] : pictures_->assignedRows())
            reportAs(QStringLiteral("assigned:") + QString::number(reinterpret_cast<quintptr>(row)), std::nullopt,
                     rect.translated(offset));
    }
    QWidget* viewport = audioList_->listView()->viewport();
    if (viewport->isVisible()) {
        const AudioListModel& model = audioList_->model();
        const QPoint offset = viewport->mapTo(this, QPoint(0, 0));
        // A row's rectangle costs its height's texts: only the rows in view are
        // asked, the first of them found by halving (the rows lie top to bottom).
        int first = 0;
        for (int last = model.rowCount(); first < last;) {
            const int middle = first + (last - first) / 2;
            if (audioList_->rowRect(middle).bottom() < viewport->rect().top()) first = middle + 1;
            else last = middle;
        }
        for (int row = first; row < model.rowCount(); ++row) {
            const QRect rect = audioList_->rowRect(row);
            if (rect.top() > viewport->rect().bottom()) break;
            if (!rect.intersects(viewport->rect())) continue;
            const auto& entry = model.row(row);
            // Only a listed file's own row is selectable; track rows and preparations never start a band.
            std::optional<std::filesystem::path> url;
            if (entry.kind == AudioListModel::RowKind::audio && entry.file) url = entry.file->url();
            reportAs(QStringLiteral("row:") + entry.identity, std::move(url), QRectF(rect.translated(offset)));
        }
    }
    // Rows that left the view or the list unregister as their reporters go.
    reporters_ = std::move(kept);
}

void DropZoneView::showFileDrag(const QEvent& event) {
    switch (event.type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        const auto* data = static_cast<const QDragMoveEvent&>(event).mimeData();
        feedback_->setReady(data && !FileDropTarget::droppedLocalFiles(*data).empty());
        break;
    }
    case QEvent::DragLeave: feedback_->setReady(false); break;
    case QEvent::Drop: {
        const auto* data = static_cast<const QDropEvent&>(event).mimeData();
        feedback_->setReady(false);
        if (data && !FileDropTarget::droppedLocalFiles(*data).empty()) feedback_->setSuccessToken(++drops_);
        break;
    }
    default: break;
    }
}

void DropZoneView::handleURLDrop(std::vector<std::filesystem::path> urls) {
    QPointer<AppState> state(&state_);
    QTimer::singleShot(0, this, [state, urls = std::move(urls)] {
        if (state) state->handleDroppedURLs(urls);
    });
}

}  // namespace tarvello
