/*
 * Shows a scrolling lane of picture tiles, one card per assigned audio, and builds widgets just
 * for the cards near the view. A state change queues one rebuild, which makes the card list,
 * measures tile heights and hands over to relayout; that places the cards and calls realize, which
 * binds tiles and rows taken from a pool. Scrolling runs realize alone, and a selection change
 * touches built widgets alone. Public reads call settle first, so a pending rebuild is done before
 * they answer. The per-tile vectors are parallel and are refilled together in realize, so one
 * index means the same card in each.
 */
#include "Tarvello/App/MainView/VideoTileList.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QFontMetricsF>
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
#include "Tarvello/App/MainView/MediaRowView.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

// Names the state properties that decide which cards exist, what they say or how tall they are.
// The two selection properties are left out on purpose: they change no height, so the constructor
// sends them to the cheaper refreshSelection.
bool tileListWatches(const QString& name) {
    static const QStringList names{
        QStringLiteral("referenceVideo"),   QStringLiteral("extraVideos"),          QStringLiteral("deduzEzuruVideos"),
        QStringLiteral("deduzEzuruResult"), QStringLiteral("blackLeadInFrames"),    QStringLiteral("dropZoneSearchQuery"),
        QStringLiteral("blackLeadInBeyondScan"), QStringLiteral("deduzEzuruAudioURLLists"),
        QStringLiteral("deduzEzuruProcessedPairs"),
        QStringLiteral("deduzEzuruPairsPreparing"),
        QStringLiteral("processedAudioURLs")};
    return names.contains(name);
}

// Picks the pictures that pass the search, in display order. The pointers lead into the state's
// own lists, so they hold only until the state changes; rebuild uses them at once.
std::vector<const MediaFile*> shownPictures(const AppState& state) {
    std::vector<const MediaFile*> files;
    auto add = [&](const MediaFile& file) {
        if (state.matchesDropZoneSearch(file.url())) files.push_back(&file);
    };
    // The test looks at the unfiltered list: when a search hides every one of these pictures the
    // result is empty, and the reference and extra pictures do not step in.
    if (!state.deduzEzuruVideos().empty()) {
        for (const auto& file : state.deduzEzuruVideos()) add(file);
        return files;
    }
    if (state.referenceVideo()) add(*state.referenceVideo());
    for (const auto& file : state.extraVideos()) add(file);
    return files;
}

// The empty lane's card: a dashed outline around the film symbol and the message.
class TilePlaceholder : public QWidget {
public:
    explicit TilePlaceholder(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Appearance appearance = appearanceFor(this);
        const QColor slate = DesignSystem::secondaryInk().resolved(appearance);
        QPen outline(withOpacity(slate, 0.285), 1.25, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Qt counts dashes in line widths.
        outline.setDashPattern({6 / 1.25, 5 / 1.25});
        outline.setMiterLimit(10);
        painter.setPen(outline);
        painter.setBrush(Qt::NoBrush);
        // The pen straddles its path, so the outline moves in by half its width (0.625) to keep
        // its outer edge inside the widget; the radius shrinks by the same amount, to 9.375, so
        // that the outer corner still measures 10.
        const double inset = 1.25 / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 10 - inset, 10 - inset);

        QFont font = this->font();
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        const QString message = QString::fromStdString(localized("drop.videoPlaceholder"));
        const QRectF textArea = QRectF(rect()).adjusted(16, 0, -16, 0);
        // The wrapped height is measured with the same font, width and flags that the drawing
        // below uses; otherwise the block would be centred for a different number of lines.
        const QRectF textBounds =
            QFontMetricsF(font).boundingRect(textArea, Qt::AlignHCenter | Qt::TextWordWrap, message);
        constexpr double symbolSide = 28;
        constexpr double spacing = 10;
        const double blockHeight = symbolSide + spacing + textBounds.height();
        // Symbol, spacing and text are centred as one block and then raised by 8. In a card 200
        // high with 30 of text, the block is 68 and starts at 66 - 8 = 58.
        const double top = (height() - blockHeight) / 2 - 8;
        MediaRowView::paintFilmSymbol(painter, QRectF(width() / 2.0 - symbolSide / 2, top, symbolSide, symbolSide),
                                      withOpacity(slate, 0.43), symbolSide / 14);
        painter.setFont(font);
        painter.setPen(slate);
        painter.drawText(QRectF(textArea.left(), top + symbolSide + spacing, textArea.width(), textBounds.height()),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, message);
    }
};

}  // namespace

VideoTileList::VideoTileList(AppState& state, QWidget* parent)
    : QScrollArea(parent), state_(state), content_(new QWidget), placeholder_(new TilePlaceholder(content_)) {
    setObjectName(QStringLiteral("dropZone.pictures"));
    // The zone's keyboard moves through the tiles, as through the audio rows:
    // the lane is no stop of its own.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // relayout gives the content its size by hand, so the scroll area must not stretch it.
    setWidgetResizable(false);
    viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of the content here and turns its background fill on, which
    // is why the fill can be turned off only after this call.
    setWidget(content_);
    // The zone's own surface shows through; the scroll area would paint its own.
    content_->setAutoFillBackground(false);
    setFixedWidth(laneWidth);
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (tileListWatches(name)) scheduleRebuild();
        else if (name == QLatin1String("selectedVideoURLs") || name == QLatin1String("selectedAudioURLs"))
            refreshSelection();
    });
    // The settings callback holds a guarded pointer instead of this, because it is called from
    // outside the widget's own signal connections.
    QPointer<VideoTileList> self(this);
    if (auto store = mainViewSettings())
        settingsObservation_ = store->observe([self](const std::string& key) {
            if (key != "display.showMediaDetails" && key != "check.blackLeadIn.threshold" && key != "display.timeMode")
                return;
            AsyncBridge::whileStanding(self, [](VideoTileList& list) {
                // The texts follow the settings: every tile is measured anew.
                list.measured_.clear();
                list.rebuild();
            });
        });
    // Tiles and rows are reported in the lane's coordinates, so each scroll step moves them even
    // if no card is built or released; listeners are told through laidOut.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        realize();
        Q_EMIT laidOut();
    });
    rebuild();
}

VideoTileList::~VideoTileList() = default;

// Several property changes in one turn of the event loop end in a single rebuild. If a read
// settles the lane before the queued call arrives, the flag is already clear and that call does
// nothing.
void VideoTileList::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QMetaObject::invokeMethod(this, [this] { settle(); }, Qt::QueuedConnection);
}

void VideoTileList::settle() const {
    // A read of the lane is no change of it: the rows it answers from are only
    // brought up to date.
    if (rebuildPending_) const_cast<VideoTileList*>(this)->rebuild();
}

// Makes the card list anew from the state, reuses known heights, and sets the built widgets aside
// by picture and audio so that realize can give them back to the same cards.
void VideoTileList::rebuild() {
    rebuildPending_ = false;
    const auto files = shownPictures(state_);
    const bool picturesMode = !state_.deduzEzuruVideos().empty();
    context_ = picturesMode ? VideoTileContext::deduzEzuru : VideoTileContext::referenceVideo;
    // One card per (picture, audio) assignment; a picture without audio is one card.
    std::vector<Card> cards;
    // A picture with two audio files yields two cards, each with its own tile and one row below
    // it. Without audio it yields one card and no row.
    for (const MediaFile* file : files) {
        std::vector<fs::path> audio;
        if (picturesMode)
            if (const auto it = state_.deduzEzuruAudioURLLists().find(file->url());
                it != state_.deduzEzuruAudioURLLists().end())
                audio = it->second;
        if (audio.empty()) cards.push_back({*file, std::nullopt});
        for (const auto& url : audio) cards.push_back({*file, url});
    }
    // A tile's height follows its texts: the hidden tile measures a picture
    // again only when what they are made from changed.
    const auto& blackLeads = state_.blackLeadInFrames();
    const auto& beyondScan = state_.blackLeadInBeyondScan();
    std::map<fs::path, MeasuredTile> measured;
    for (Card& card : cards) {
        const fs::path& url = card.file.url();
        // Cards of one picture share one entry, so a picture with three audio files is looked up
        // or measured once. The map is filled from nothing on each rebuild, which lets the heights
        // of pictures no longer shown drop out.
        auto known = measured.find(url);
        if (known == measured.end()) {
            MeasuredTile facts{card.file.isLoading, card.file.video, card.file.duration, std::nullopt, false, 0};
            if (const auto lead = blackLeads.find(url); lead != blackLeads.end()) facts.blackLeadFrames = lead->second;
            facts.blackLeadBeyondScan = beyondScan.contains(url);
            // The old height counts only if each fact listed here is unchanged. Anything new that
            // alters a tile's height has to join both MeasuredTile and this comparison, or tiles
            // keep a height that no longer fits.
            const auto before = measured_.find(url);
            if (before != measured_.end() && before->second.isLoading == facts.isLoading &&
                before->second.video == facts.video && before->second.duration == facts.duration &&
                before->second.blackLeadFrames == facts.blackLeadFrames &&
                before->second.blackLeadBeyondScan == facts.blackLeadBeyondScan) {
                facts.height = before->second.height;
            } else {
                if (!measure_) {
                    measure_ = new VideoTileView(state_, card.file, this);
                    measure_->hide();
                }
                measure_->setTile(card.file, context_, false);
                facts.height = measure_->heightForWidth(columnWidth);
                ++measuredTiles_;
            }
            known = measured.emplace(url, std::move(facts)).first;
        }
        card.tileHeight = known->second.height;
        // The card's height covers the tile and, with audio, the row and the padding under it. The
        // gap to the next card is added in relayout.
        card.height = card.tileHeight + (card.audio ? DeduzEzuruAssignedAudioRow::rowHeight + bottomPadding : 0);
    }
    measured_ = std::move(measured);
    // A card that stays keeps its widgets (a drag or a hover may be on them); every
    // built card is bound afresh, for the change may have altered any of them.
    for (auto& [index, slot] : built_) retained_.emplace(CardKey{cards_[index].file.url(), cards_[index].audio}, slot);
    // The keys above were read through the old indices, so this must come before cards_ is
    // replaced. With built_ empty, relayout binds nothing itself and leaves all cards in range to
    // realize.
    built_.clear();
    cards_ = std::move(cards);
    placeholder_->setVisible(cards_.empty());
    relayout();
}

// Hides a slot's widgets and keeps them for another card. The row's handlers are cleared so that a
// spare row does not hold on to the pair it last showed. The caller takes the slot out of built_
// or retained_.
void VideoTileList::release(Slot slot) {
    slot.tile->hide();
    if (slot.row) {
        slot.row->hide();
        slot.row->setOnTap(nullptr);
        slot.row->setOnUnassign(nullptr);
    }
    slot.feedback->setReady(false);
    spare_.push_back(slot);
}

// Points a slot's widgets at one card and places them. The slot comes by reference because the
// audio row is made only when first needed, and the new pointer has to reach the stored slot. The
// card's top and heights must already be set.
void VideoTileList::bind(Slot& slot, std::size_t index) {
    const Card& card = cards_[index];
    const MediaFile& file = card.file;
    QPointer<AppState> state(&state_);
    QPointer<VideoTileList> self(this);
    VideoTileView* tile = slot.tile;
    tile->setTile(file, context_, state_.selectedVideoURLs().contains(file.url()));
    // A copy, as the click handlers below keep it while cards_ may be replaced by a rebuild.
    const fs::path url = file.url();
    tile->setOnClick([state, self, url](bool toggle, bool extend) {
        if (!state) return;
        state->selectVideo(url, toggle, extend);
        // The lane is checked after the selection has changed, since that change can set off other
        // handlers first.
        if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::video(url));
    });
    // eventFilter reads this flag back to decide whether a drag concerns the tile, so it has to be
    // set again whenever the tracker or the set of pictures changes.
    tile->setAcceptDrops(drop_ && tilesAreDropTargets());
    tile->setGeometry(leadingPadding, card.top, columnWidth, card.tileHeight);
    tile->show();
    // A reused slot may carry a row from a card that had audio. It is hidden and disarmed but kept
    // for the next card that needs one.
    if (!card.audio) {
        if (slot.row) {
            slot.row->hide();
            slot.row->setOnTap(nullptr);
            slot.row->setOnUnassign(nullptr);
        }
        return;
    }
    if (!slot.row) slot.row = new DeduzEzuruAssignedAudioRow(state_, content_);
    // The rate shared by the pictures goes first and this picture's own rate is the fallback: with
    // a common 25 and an own 24 the row gets 25, without a common one 24. A rate of zero or less
    // counts as unknown.
    std::optional<double> ownRate;
    if (file.video && file.video->frameRate > 0) ownRate = file.video->frameRate;
    const auto commonRate = state_.commonVideoFrameRate();
    const fs::path audioURL = *card.audio;
    DeduzEzuruAssignedAudioRow* row = slot.row;
    row->setRow({audioURL, state_.selectedAudioURLs().contains(audioURL), state_.programAudioStartOffset(audioURL),
                 commonRate ? commonRate : ownRate});
    row->setOnTap([state, self, audioURL, url](bool command, bool shift) {
        if (!state) return;
        state->selectAudioEntry(AudioEntryIdentity::main(audioURL), command, shift);
        AudioListSelection::activateClicked(*state, audioURL, url, true);
        if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::assignedAudio(url, audioURL));
    });
    // Only an editable pair can be unassigned from here. The other branch sets null explicitly,
    // because a reused row could still hold the handler of its former pair.
    if (state_.isDeduzEzuruPairEditable(audioURL, url))
        row->setOnUnassign([state, self, audioURL, url] {
            if (!state) return;
            state->performUndoable([&] { state->unassignDeduzEzuruPair(audioURL, url); });
            // The selection follows the audio into the audio list, which lists it now.
            if (self && self->onPreviewSelect_) self->onPreviewSelect_(DropZonePreviewItem::audio(audioURL));
        });
    else
        row->setOnUnassign(nullptr);
    row->setGeometry(leadingPadding, card.top + card.tileHeight, columnWidth, DeduzEzuruAssignedAudioRow::rowHeight);
    row->show();
}

// Brings the built widgets in line with the scroll position: it releases cards that left the
// range, builds those that entered it, trims the spares and refills the parallel vectors. It
// relies on the tops set by relayout.
void VideoTileList::realize() {
    // The view and one screen either side, so a scroll by a page finds its cards ready.
    const int screen = std::max(viewport()->height(), 600);
    // For a viewport 900 high scrolled to 2000, the range runs from 1100 to 3800: the view from
    // 2000 to 2900 and 900 on either side. A viewport under 600 counts as 600.
    const int top = verticalScrollBar()->value() - screen;
    const int bottom = verticalScrollBar()->value() + 2 * screen;
    // The start values describe an empty range. If no card falls within it, first stays above
    // last, so everything built is released and nothing is bound.
    std::size_t first = cards_.size(), last = 0;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i].top + cards_[i].height < top) continue;
        // Tops grow with the index, so no later card can be in range either.
        if (cards_[i].top > bottom) break;
        first = std::min(first, i);
        last = i + 1;
    }
    for (auto it = built_.begin(); it != built_.end();) {
        if (it->first >= first && it->first < last) {
            ++it;
            continue;
        }
        release(it->second);
        it = built_.erase(it);
    }
    for (std::size_t i = first; i < last; ++i) {
        if (built_.contains(i)) continue;
        Slot slot;
        // The card's former widgets come first, then any spare, and new ones last. Taking a spare
        // first could move a hovered or dragged tile to another picture.
        if (const auto kept = retained_.find(CardKey{cards_[i].file.url(), cards_[i].audio}); kept != retained_.end()) {
            slot = kept->second;
            retained_.erase(kept);
        } else if (!spare_.empty()) {
            slot = spare_.back();
            spare_.pop_back();
        } else {
            slot.tile = new VideoTileView(state_, cards_[i].file, content_);
            // Drag and drop events of the tile reach eventFilter through this. It is installed
            // once, when the tile is made, and stays through reuse.
            slot.tile->installEventFilter(this);
            slot.feedback = new LinkDropFeedback(slot.tile, 10);
        }
        // Binding comes before storing, since the slot is copied into built_ and the copy must
        // include a row that bind has just made.
        bind(slot, i);
        built_.emplace(i, slot);
    }
    // What remains here belongs to cards that are gone or out of range after a rebuild. On a plain
    // scroll there is nothing left to release.
    for (auto& [key, slot] : retained_) release(slot);
    retained_.clear();
    // Spares beyond what a screenful needs go at the next turn: one may be handling its own event.
    while (spare_.size() > 8) {
        Slot slot = spare_.back();
        spare_.pop_back();
        slot.tile->deleteLater();
        if (slot.row) slot.row->deleteLater();
    }
    builtCards_.clear();
    tiles_.clear();
    feedback_.clear();
    assigned_.clear();
    for (const auto& [index, slot] : built_) {
        builtCards_.push_back(index);
        tiles_.push_back(slot.tile);
        feedback_.push_back(slot.feedback);
        // A slot may still own a hidden row from an earlier card, so the card's audio decides
        // whether the row is listed.
        assigned_.push_back(cards_[index].audio && slot.row ? std::vector{slot.row} : std::vector<DeduzEzuruAssignedAudioRow*>{});
    }
    // Tiles may now stand for other pictures, so the drop marks are set again from the tracker.
    refreshDropFeedback();
}

bool VideoTileList::showsPlaceholder() const {
    settle();
    return cards_.empty();
}

// Holds built tiles only, not one per card. A tile can be bound to another picture after a scroll,
// so callers should not remember which picture it showed.
const std::vector<VideoTileView*>& VideoTileList::tileViews() const {
    settle();
    return tiles_;
}

std::size_t VideoTileList::cardCount() const {
    settle();
    return cards_.size();
}

// Lists all cards, including those that have no widgets at the moment.
std::vector<std::pair<fs::path, std::optional<fs::path>>> VideoTileList::laidOutCards() const {
    settle();
    std::vector<std::pair<fs::path, std::optional<fs::path>>> out;
    out.reserve(cards_.size());
    for (const Card& card : cards_) out.emplace_back(card.file.url(), card.audio);
    return out;
}

// A picture with several audio files can have several tiles, one for each of its built cards.
std::vector<VideoTileView*> VideoTileList::tilesFor(const fs::path& url) const {
    settle();
    std::vector<VideoTileView*> found;
    for (VideoTileView* tile : tiles_)
        if (tile->file().url() == url) found.push_back(tile);
    return found;
}

// Null turns dropping off. The rebuild binds each built tile again, which is where the tiles learn
// whether they accept drops.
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

// Gives the feedback of the picture's first match among the built tiles, or null when none of its
// cards is built.
LinkDropFeedback* VideoTileList::feedbackFor(const fs::path& url) const {
    settle();
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        if (tiles_[i]->file().url() == url) return feedback_[i];
    return nullptr;
}

// Works from the card positions and not from widgets, so it can scroll to a card that is not built
// yet; the scroll itself then builds it.
void VideoTileList::reveal(const DropZonePreviewItem& item) {
    settle();
    const auto video = item.videoURL();
    if (!video) return;
    const auto audio = item.audioURL();
    std::optional<QRect> target;
    for (const Card& card : cards_) {
        if (card.file.url() != *video) continue;
        // The picture's first tile is the fallback. When audio is asked for, the search goes on to
        // the card with that pair and aims at its row, so audio that is no longer assigned still
        // brings its picture into view.
        if (!target) target = QRect(leadingPadding, card.top, columnWidth, card.tileHeight);
        if (audio && card.audio == *audio) {
            target = QRect(leadingPadding, card.top + card.tileHeight, columnWidth, DeduzEzuruAssignedAudioRow::rowHeight);
            break;
        }
        if (!audio) break;
    }
    if (!target) return;
    // The least scroll that shows the whole target.
    ensureVisible(target->center().x(), target->center().y(), 0, target->height() / 2 + 1);
}

void VideoTileList::refreshDropFeedback() {
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const fs::path& url = tiles_[i]->file().url();
        // The comparison is by picture, so all built tiles of the targeted picture light up
        // together.
        const bool armed = drop_ && drop_->gesture().zielverfolgung.ziel == url;
        feedback_[i]->setReady(armed);
        // Tiles of other pictures get 0, so the link's sequence number reaches only the picture
        // that was linked.
        feedback_[i]->setSuccessToken(drop_ && drop_->successfulLinkVideoURL() == url ? drop_->successfulLinkSequence() : 0);
    }
}

// Handles drags for tiles that accept drops and passes the rest to the base class. That call must
// stay: the scroll area follows its content's size changes through this same filter.
bool VideoTileList::eventFilter(QObject* watched, QEvent* event) {
    auto* tile = qobject_cast<VideoTileView*>(watched);
    if (!tile || !drop_ || !tile->acceptDrops()) return QScrollArea::eventFilter(watched, event);
    // A copy, so it names the same picture to the end even if the drop causes the tile to be bound
    // to another card.
    const fs::path url = tile->file().url();
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        const QMimeData* data = drag->mimeData();
        // A drag with neither addresses nor text is not accepted here and goes on to the tile
        // itself.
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
            // The app's own drag text wins over plain text, and only its first entry is used.
            // Files and text may both be set; the tracker gets them together.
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

// Updates the selection without rebuilding or measuring. Cards that are not built need nothing,
// since bind reads the selection when their turn comes. Rows whose state is unchanged are skipped.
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

// Sets each card's top, sizes the content and then binds and realizes, in that order, because both
// steps read the tops.
void VideoTileList::relayout() {
    int y = 0;
    if (cards_.empty()) {
        // The card stretches down the lane, never shorter than its minimum.
        const int cardHeight = std::max(placeholderMinimumHeight, viewport()->height());
        placeholder_->setGeometry(leadingPadding, 0, columnWidth, cardHeight);
        y = cardHeight;
    }
    for (Card& card : cards_) {
        card.top = y;
        y += card.height + gap;
    }
    // The loop leaves a gap after the last card, which is exchanged for the bottom padding.
    // Heights of 100 and 150 give tops of 0 and 100 + gap, and a content height of 250 + gap +
    // bottomPadding.
    if (!cards_.empty()) y += bottomPadding - gap;
    content_->resize(viewport()->width(), y);
    for (auto& [index, slot] : built_) bind(slot, index);
    realize();
    // The height signal is sent only on a real change, while laidOut follows every layout, since
    // cards can move or change with the total height staying the same.
    if (y != contentHeight_) {
        contentHeight_ = y;
        updateGeometry();
        Q_EMIT contentHeightChanged();
    }
    Q_EMIT laidOut();
}

int VideoTileList::contentHeight() const {
    settle();
    return contentHeight_;
}

QSize VideoTileList::sizeHint() const { return {laneWidth, contentHeight_}; }

// The lane scrolls: any height will do.
QSize VideoTileList::minimumSizeHint() const { return {laneWidth, 0}; }

// A new viewport size changes the placeholder's height, the content's width and the range of cards
// to build. No tile is measured again.
void VideoTileList::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    relayout();
}

// Gives the visible part of each built tile in the lane's own coordinates. A tile 100 high that
// starts 40 above the view is reported as the 60 still showing; tiles built ahead of the scroll
// are left out.
std::vector<VideoTileList::Tile> VideoTileList::tiles() const {
    settle();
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

// Clips rows on their own, apart from their tiles: a row can still be in view when the tile above
// it has scrolled out.
std::vector<std::pair<const DeduzEzuruAssignedAudioRow*, QRectF>> VideoTileList::assignedRows() const {
    settle();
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

// Returns the first match among the built tiles; null can also mean that the picture has a card
// too far from the view to be built.
VideoTileView* VideoTileList::tileFor(const fs::path& url) const {
    settle();
    for (VideoTileView* tile : tiles_)
        if (tile->file().url() == url) return tile;
    return nullptr;
}

}  // namespace tarvello
