#include "Tarvello/App/MainView/VideoTileList.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QPainter>
#include <QtCore/QMimeData>

#include "Tarvello/App/Design/Appearance.h"
#include <QtWidgets/QScrollBar>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/AssignmentDropTracker.h"
#include "Tarvello/App/MainView/AudioListSelection.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

bool tileListWatches(const QString& name) {
    static const QStringList names{
        QStringLiteral("referenceVideo"),   QStringLiteral("extraVideos"),          QStringLiteral("deduzEzuruVideos"),
        QStringLiteral("deduzEzuruResult"), QStringLiteral("blackLeadInFrames"),    QStringLiteral("dropZoneSearchQuery"),
        QStringLiteral("deduzEzuruAudioURLLists"), QStringLiteral("deduzEzuruProcessedPairs"),
        QStringLiteral("deduzEzuruPairsPreparing"),
        QStringLiteral("processedAudioURLs")};
    return names.contains(name);
}

std::vector<const MediaFile*> shownPictures(const AppState& state) {
    std::vector<const MediaFile*> files;
    auto add = [&](const MediaFile& file) {
        if (state.matchesDropZoneSearch(file.url())) files.push_back(&file);
    };
    if (!state.deduzEzuruVideos().empty()) {
        for (const auto& file : state.deduzEzuruVideos()) add(file);
        return files;
    }
    if (state.referenceVideo()) add(*state.referenceVideo());
    for (const auto& file : state.extraVideos()) add(file);
    return files;
}

// The line the empty zone shows where the pictures will be.
class TilePlaceholder : public QWidget {
public:
    explicit TilePlaceholder(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont font = this->font();
        font.setPixelSize(11);
        painter.setFont(font);
        painter.setPen(DesignSystem::secondaryInk().resolved(appearanceFor(this)));
        painter.drawText(QRectF(rect()).adjusted(4, 0, -18, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         QString::fromStdString(localized("drop.videoPlaceholder")));
    }
};

}  // namespace

VideoTileList::VideoTileList(AppState& state, QWidget* parent)
    : QScrollArea(parent), state_(state), content_(new QWidget), placeholder_(new TilePlaceholder(content_)) {
    setObjectName(QStringLiteral("dropZone.pictures"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    viewport()->setAutoFillBackground(false);
    setWidget(content_);
    // The zone's own surface shows through; the scroll area would paint its own.
    content_->setAutoFillBackground(false);
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (tileListWatches(name)) rebuild();
        else if (name == QLatin1String("selectedVideoURLs") || name == QLatin1String("selectedAudioURLs"))
            refreshSelection();
    });
    QPointer<VideoTileList> self(this);
    if (auto store = mainViewSettings())
        settingsObservation_ = store->observe([self](const std::string& key) {
            if (key != "display.showMediaDetails" && key != "check.blackLeadIn.threshold" && key != "display.timeMode")
                return;
            QMetaObject::invokeMethod(self, [self] {
                if (self) self->rebuild();
            });
        });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &VideoTileList::laidOut);
    rebuild();
}

VideoTileList::~VideoTileList() = default;

int VideoTileList::columnCount() const {
    const int width = viewport()->width();
    return std::max(1, (width + gap) / (VideoTileView::preferredWidth + gap));
}

int VideoTileList::tileWidth() const {
    const int columns = columnCount();
    return std::max(VideoTileView::minimumWidth, (viewport()->width() - (columns - 1) * gap) / columns);
}

void VideoTileList::rebuild() {
    const auto files = shownPictures(state_);
    const bool picturesMode = !state_.deduzEzuruVideos().empty();
    const VideoTileContext context = picturesMode ? VideoTileContext::deduzEzuru : VideoTileContext::referenceVideo;
    // Gone at the next turn: the change may come from one of their own events.
    auto retire = [](QWidget* widget) {
        widget->hide();
        widget->deleteLater();
    };
    while (tiles_.size() > files.size()) {
        retire(tiles_.back());
        tiles_.pop_back();
        feedback_.pop_back();  // a child of its tile
        for (auto* row : assigned_.back()) retire(row);
        assigned_.pop_back();
    }
    const auto& selectedVideos = state_.selectedVideoURLs();
    const auto& selectedAudio = state_.selectedAudioURLs();
    const auto commonRate = state_.commonVideoFrameRate();
    const bool dropTargets = drop_ && tilesAreDropTargets();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const MediaFile& file = *files[i];
        if (i == tiles_.size()) {
            auto* tile = new VideoTileView(state_, file, content_);
            tiles_.push_back(tile);
            assigned_.emplace_back();
            tile->installEventFilter(this);
            feedback_.push_back(new LinkDropFeedback(tile, 10));
        }
        VideoTileView* tile = tiles_[i];
        tile->setTile(file, context, selectedVideos.contains(file.url()));
        QPointer<AppState> state(&state_);
        const fs::path url = file.url();
        QPointer<VideoTileList> self(this);
        tile->setOnClick([state, self, url](bool toggle, bool extend) {
            if (!state) return;
            state->selectVideo(url, toggle, extend);
            if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::video(url));
        });
        tile->setAcceptDrops(dropTargets);
        tile->show();

        std::vector<fs::path> audio;
        if (picturesMode)
            if (const auto it = state_.deduzEzuruAudioURLLists().find(url); it != state_.deduzEzuruAudioURLLists().end())
                audio = it->second;
        auto& rows = assigned_[i];
        while (rows.size() > audio.size()) {
            retire(rows.back());
            rows.pop_back();
        }
        while (rows.size() < audio.size()) rows.push_back(new DeduzEzuruAssignedAudioRow(state_, content_));
        std::optional<double> ownRate;
        if (file.video && file.video->frameRate > 0) ownRate = file.video->frameRate;
        for (std::size_t k = 0; k < audio.size(); ++k) {
            auto* row = rows[k];
            const fs::path audioURL = audio[k];
            row->setRow({audioURL, selectedAudio.contains(audioURL), state_.programAudioStartOffset(audioURL),
                         commonRate ? commonRate : ownRate});
            row->setOnTap([state, self, audioURL, url](bool command, bool shift) {
                if (!state) return;
                state->selectAudioEntry(AudioEntryIdentity::main(audioURL), command, shift);
                AudioListSelection::activateClicked(*state, audioURL, url, true);
                if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::assignedAudio(url, audioURL));
            });
            if (state_.isDeduzEzuruPairEditable(audioURL, url))
                row->setOnUnassign([state, self, audioURL, url] {
                    if (!state) return;
                    state->performUndoable([&] { state->unassignDeduzEzuruPair(audioURL, url); });
                    // The selection follows the audio into the audio list, which lists it now.
                    if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::audio(audioURL));
                });
            else
                row->setOnUnassign(nullptr);
            row->show();
        }
    }
    placeholder_->setVisible(tiles_.empty());
    refreshDropFeedback();
    relayout();
}

void VideoTileList::setAssignmentDrop(AssignmentDropTracker* tracker) {
    drop_ = tracker;
    if (drop_) {
        connect(drop_, &AssignmentDropTracker::trackingChanged, this, &VideoTileList::refreshDropFeedback);
        connect(drop_, &AssignmentDropTracker::linked, this, &VideoTileList::refreshDropFeedback);
    }
    rebuild();
}

void VideoTileList::setOnPreviewSelect(std::function<void(const DropZonePreviewItem&)> onPreviewSelect) {
    onPreviewSelect_ = std::move(onPreviewSelect);
}

bool VideoTileList::tilesAreDropTargets() const {
    // A lone reference picture takes no drop: there is nothing to choose between.
    return !state_.deduzEzuruVideos().empty() || state_.displayedVideoURLs().size() >= 2;
}

LinkDropFeedback* VideoTileList::feedbackFor(const fs::path& url) const {
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        if (tiles_[i]->file().url() == url) return feedback_[i];
    return nullptr;
}

void VideoTileList::reveal(const DropZonePreviewItem& item) {
    const auto video = item.videoURL();
    if (!video) return;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        if (tiles_[i]->file().url() != *video) continue;
        QWidget* target = tiles_[i];
        if (const auto audio = item.audioURL())
            for (auto* row : assigned_[i])
                if (row->row().audioURL == *audio) target = row;
        ensureWidgetVisible(target, 0, 0);
        return;
    }
}

void VideoTileList::refreshDropFeedback() {
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const fs::path& url = tiles_[i]->file().url();
        const bool armed = drop_ && drop_->gesture().zielverfolgung.ziel == url;
        feedback_[i]->setReady(armed);
        feedback_[i]->setSuccessToken(drop_ && drop_->successfulLinkVideoURL() == url ? drop_->successfulLinkSequence() : 0);
    }
}

bool VideoTileList::eventFilter(QObject* watched, QEvent* event) {
    auto* tile = qobject_cast<VideoTileView*>(watched);
    if (!tile || !drop_ || !tile->acceptDrops()) return QScrollArea::eventFilter(watched, event);
    const fs::path url = tile->file().url();
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        const QMimeData* data = drag->mimeData();
        if (!data || !(data->hasUrls() || data->hasText())) return false;
        drag->acceptProposedAction();
        drop_->updateAssignmentTarget(true, url);
        return true;
    }
    case QEvent::DragMove: static_cast<QDragMoveEvent*>(event)->acceptProposedAction(); return true;
    case QEvent::DragLeave: drop_->updateAssignmentTarget(false, url); return true;
    case QEvent::Drop: {
        auto* dropEvent = static_cast<QDropEvent*>(event);
        const QMimeData* data = dropEvent->mimeData();
        AssignmentDropTracker::Payload payload;
        if (data) {
            // Local files only: a web or relative address never names a file of ours.
            payload.files = FileDropTarget::droppedLocalFiles(*data);
            payload.hasFileItems = !payload.files.empty();
            const auto texts = matchDragTexts(*data);
            if (!texts.empty()) payload.text = texts.front();
            else if (data->hasText()) payload.text = data->text().toStdString();
        }
        if (drop_->performAssignmentDrop(payload, url)) dropEvent->acceptProposedAction();
        else dropEvent->ignore();
        return true;
    }
    default: break;
    }
    return QScrollArea::eventFilter(watched, event);
}

void VideoTileList::refreshSelection() {
    const auto& selectedVideos = state_.selectedVideoURLs();
    const auto& selectedAudio = state_.selectedAudioURLs();
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        VideoTileView* tile = tiles_[i];
        tile->setSelected(selectedVideos.contains(tile->file().url()));
        for (auto* row : assigned_[i]) {
            auto facts = row->row();
            const bool rowSelected = selectedAudio.contains(facts.audioURL);
            if (rowSelected == facts.isSelected) continue;
            facts.isSelected = rowSelected;
            row->setRow(std::move(facts));
        }
    }
}

void VideoTileList::relayout() {
    const int columns = columnCount();
    const int width = viewport()->width();
    const int cellWidth = tileWidth();
    int y = 0;
    if (tiles_.empty()) {
        placeholder_->setGeometry(0, 0, width, emptyHeight);
        y = emptyHeight;
    }
    for (std::size_t start = 0; start < tiles_.size(); start += columns) {
        int rowHeight = 0;
        for (std::size_t i = start; i < std::min(tiles_.size(), start + columns); ++i) {
            const int x = static_cast<int>(i - start) * (cellWidth + gap);
            VideoTileView* tile = tiles_[i];
            const int tileHeight = tile->heightForWidth(cellWidth);
            tile->setGeometry(x, y, cellWidth, tileHeight);
            int cell = tileHeight;
            for (auto* row : assigned_[i]) {
                row->setGeometry(x, y + cell, cellWidth, DeduzEzuruAssignedAudioRow::rowHeight);
                cell += DeduzEzuruAssignedAudioRow::rowHeight;
            }
            rowHeight = std::max(rowHeight, cell);
        }
        y += rowHeight + gap;
    }
    if (!tiles_.empty()) y -= gap;
    content_->resize(std::max(width, cellWidth), y);
    if (y != contentHeight_) {
        contentHeight_ = y;
        updateGeometry();
        Q_EMIT contentHeightChanged();
    }
    Q_EMIT laidOut();
}

int VideoTileList::contentHeight() const { return contentHeight_; }

QSize VideoTileList::sizeHint() const { return {0, contentHeight_}; }

// Any width will do: the tiles wrap, and the scroll area's own minimum would widen the window.
QSize VideoTileList::minimumSizeHint() const { return {0, std::min(contentHeight_, emptyHeight)}; }

void VideoTileList::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    relayout();
}

std::vector<VideoTileList::Tile> VideoTileList::tiles() const {
    std::vector<Tile> shown;
    const QRect view = viewport()->rect();
    for (const VideoTileView* tile : tiles_) {
        const QRect inViewport(tile->mapTo(viewport(), QPoint(0, 0)), tile->size());
        // Only the part in view can be touched: the rest lies under the audio list.
        const QRect visible = inViewport.intersected(view);
        if (visible.isEmpty()) continue;
        shown.push_back({tile->file().url(), QRectF(visible.translated(viewport()->mapTo(this, QPoint(0, 0))))});
    }
    return shown;
}

std::vector<std::pair<const DeduzEzuruAssignedAudioRow*, QRectF>> VideoTileList::assignedRows() const {
    std::vector<std::pair<const DeduzEzuruAssignedAudioRow*, QRectF>> shown;
    const QRect view = viewport()->rect();
    for (const auto& rows : assigned_)
        for (const auto* row : rows) {
            const QRect inViewport(row->mapTo(viewport(), QPoint(0, 0)), row->size());
            const QRect visible = inViewport.intersected(view);
            if (visible.isEmpty()) continue;
            shown.emplace_back(row, QRectF(visible.translated(viewport()->mapTo(this, QPoint(0, 0)))));
        }
    return shown;
}

VideoTileView* VideoTileList::tileFor(const fs::path& url) const {
    for (VideoTileView* tile : tiles_)
        if (tile->file().url() == url) return tile;
    return nullptr;
}

}  // namespace tarvello
