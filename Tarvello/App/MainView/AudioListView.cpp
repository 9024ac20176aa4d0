#include "Tarvello/App/MainView/AudioListView.h"

#include <cmath>

#include <QtCore/QDir>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtGui/QDrag>
#include <QtGui/QHelpEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QToolTip>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/AudioContextMenu.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListSelection.h"
#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/StackDwellDropModifier.h"
#include "Tarvello/App/MainView/StackTrackMenu.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/WorkspaceListScrollAnchor.h"

namespace tarvello {

namespace {

// The list's padding: top, leading, trailing, bottom.
constexpr int paddingTop = 12;
constexpr int paddingLeading = 2;
constexpr int paddingTrailing = 18;
constexpr int paddingBottom = 4;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "waveform" in the placeholder's size.
void paintPlaceholderWaveform(QPainter& painter, QPointF centre, const QColor& color) {
    static constexpr double heights[] = {0.3, 0.65, 1.0, 0.55, 0.8, 0.4, 0.2};
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    const double step = 4.2;
    const double x0 = centre.x() - 3 * step;
    for (int i = 0; i < 7; ++i) {
        const double half = heights[i] * 11;
        painter.drawLine(QPointF(x0 + i * step, centre.y() - half), QPointF(x0 + i * step, centre.y() + half));
    }
}

class AudioListPlaceholder : public QWidget {
public:
    AudioListPlaceholder(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {}

    QString text() const {
        return qs(localized(state_.referenceVideo() ? "drop.waitingAudio" : "drop.audioPlaceholder"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Appearance appearance = appearanceFor(this);
        const QColor slate = DesignSystem::secondaryInk().resolved(appearance);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(paddingLeading, 0, -paddingTrailing, 0);
        QPen dashed(withOpacity(slate, 0.285), 1.25, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        dashed.setDashPattern({6 / 1.25, 5 / 1.25});
        dashed.setMiterLimit(10);
        painter.setPen(dashed);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(0.625, 0.625, -0.625, -0.625), 10, 10);

        QFont font = this->font();
        font.setPixelSize(12);
        const QFontMetricsF metrics(font);
        const double symbolHeight = 26;
        const double total = symbolHeight + 8 + metrics.height();
        const double top = box.center().y() - total / 2 - 8;  // moved up by 8
        paintPlaceholderWaveform(painter, QPointF(box.center().x(), top + symbolHeight / 2), withOpacity(slate, 0.45));
        painter.setFont(font);
        painter.setPen(DesignSystem::secondaryInk().resolved(appearance));
        painter.drawText(QRectF(box.left(), top + symbolHeight + 8, box.width(), metrics.height()), Qt::AlignCenter,
                         text());
    }

private:
    AppState& state_;
};

class AudioRowDelegate : public QStyledItemDelegate {
public:
    AudioRowDelegate(AudioListModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool hovering = option.state & QStyle::State_MouseOver;
        const QRectF rect = QRectF(option.rect).adjusted(0, 0, 0, -model_.spacingBelow(index.row()));
        const auto& entry = model_.row(index.row());
        if (entry.kind == AudioListModel::RowKind::additional) {
            StackAdditionalTracksGroup::paintRow(*painter, rect, entry.indexInGroup, entry.groupSize, entry.name,
                                                 model_.additionalLook(index.row(), hovering),
                                                 appearanceFor(option.widget));
            return;
        }
        model_.rowAppeared(index.row());
        model_.rowView(index.row(), hovering).paint(*painter, rect, appearanceFor(option.widget));
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {option.rect.width(),
                static_cast<int>(std::ceil(model_.rowHeight(index.row()) + model_.spacingBelow(index.row())))};
    }

private:
    AudioListModel& model_;
};

}  // namespace

// The scrolling list itself: mouse, tooltips and picture drops on rows.
class AudioRowList : public QListView {
public:
    explicit AudioRowList(AudioListView& owner) : QListView(&owner), owner_(owner) {
        setViewportMargins(paddingLeading, paddingTop, paddingTrailing, paddingBottom);
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setUniformItemSizes(false);
        setMouseTracking(true);
        viewport()->setAttribute(Qt::WA_Hover);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        // The mode first: it switches drops off again.
        setDragDropMode(QAbstractItemView::NoDragDrop);
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        const QModelIndex index = indexAt(event->position().toPoint());
        // Control is the toggle key here; the context click is the right button's alone.
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        pressRow_ = index.isValid() ? index.row() : -1;
        pressPoint_ = event->position().toPoint();
        dragStarted_ = false;
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        QListView::mouseMoveEvent(event);  // hover
        if (pressRow_ < 0 || dragStarted_ || !(event->buttons() & Qt::LeftButton)) return;
        if ((event->position().toPoint() - pressPoint_).manhattanLength() < QApplication::startDragDistance()) return;
        const auto& row = owner_.model().row(pressRow_);
        if (row.kind != AudioListModel::RowKind::audio) return;
        dragStarted_ = true;
        auto* drag = new QDrag(this);
        drag->setMimeData(matchDragMimeData({MatchDragPayload::Kind::audio, row.file->url()}).release());
        drag->exec(Qt::CopyAction);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        const int row = pressRow_;
        const bool click = !dragStarted_ && row >= 0 && indexAt(event->position().toPoint()).row() == row;
        pressRow_ = -1;
        dragStarted_ = false;
        if (click) owner_.clickRow(row, event->modifiers());
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

    void contextMenuEvent(QContextMenuEvent* event) override {
        const QModelIndex index = indexAt(event->pos());
        if (!index.isValid()) return;
        owner_.contextClickRow(index.row(), event->globalPos());
    }

    bool event(QEvent* event) override {
        const AudioListModel::ViewScope working(owner_.model());
        return QListView::event(event);
    }

    bool viewportEvent(QEvent* event) override {
        const AudioListModel::ViewScope working(owner_.model());
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            const QModelIndex index = indexAt(help->pos());
            if (!index.isValid()) {
                QToolTip::hideText();
                return true;
            }
            const QString text = owner_.toolTipAt(index.row(), help->pos());
            QToolTip::showText(help->globalPos(), plainToolTip(text), viewport(), visualRect(index));
            return true;
        }
        return QListView::viewportEvent(event);
    }

    void dragEnterEvent(QDragEnterEvent* event) override {
        dragMoveEvent(event);
        // Widgets get moves only after taking the enter: a drag from another
        // program that comes in beside the rows must still reach them.
        if (!event->isAccepted() && event->mimeData() && StackDwellDropModifier::carriesDroppable(*event->mimeData()))
            event->accept();
    }

    void dragMoveEvent(QDragMoveEvent* event) override {
        if (!owner_.inMatchingMode()) {
            // Outside matching a main row collects files and rows for its stack.
            const int row = stackDropRow(event->position().toPoint(), event->mimeData());
            owner_.stackDrop_->setTargeting(row < 0 ? std::nullopt
                                                    : std::optional(owner_.model().row(row).file->url()));
            if (row < 0) {
                passOn(*event);
                return;
            }
            leaveOuter();
            event->setDropAction(Qt::CopyAction);
            event->accept();
            return;
        }
        const int row = pictureDropRow(event->position().toPoint(), event->mimeData());
        if (row < 0) {
            clearTarget();
            // A file drag goes on to the drop zone around the list.
            passOn(*event);
            return;
        }
        leaveOuter();
        setTarget(owner_.model().row(row).file->url());
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

    void dragLeaveEvent(QDragLeaveEvent*) override {
        clearTarget();
        owner_.stackDrop_->setTargeting(std::nullopt);
        leaveOuter();
    }

    void dropEvent(QDropEvent* event) override {
        if (!owner_.inMatchingMode()) {
            const int row = stackDropRow(event->position().toPoint(), event->mimeData());
            const bool onTarget = row >= 0 && owner_.stackDrop_->target() == owner_.model().row(row).file->url();
            if (!onTarget) {
                owner_.stackDrop_->setTargeting(std::nullopt);
                passOn(*event);
                return;
            }
            outerHolds_ = false;
            if (!owner_.stackDrop_->drop(*event->mimeData())) {
                event->ignore();
                return;
            }
            event->setDropAction(Qt::CopyAction);
            event->accept();
            return;
        }
        const int row = pictureDropRow(event->position().toPoint(), event->mimeData());
        if (row < 0 || !owner_.dropPictureOnRow(row, payloads(*event->mimeData()))) {
            clearTarget();
            passOn(*event);
            return;
        }
        outerHolds_ = false;
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

private:
    static std::vector<std::string> payloads(const QMimeData& data) { return matchDragTexts(data); }

    // A drag over no row that takes it is the drop zone's: refused without one.
    void passOn(QDropEvent& event) {
        if (!owner_.outerFileDrop_) {
            event.ignore();
            return;
        }
        event.ignore();
        owner_.outerFileDrop_(event);
        outerHolds_ = event.type() != QEvent::Drop && event.isAccepted();
    }

    // The drag went on to a row, or away: the drop zone lets go of it.
    void leaveOuter() {
        if (!outerHolds_) return;
        outerHolds_ = false;
        QDragLeaveEvent leave;
        if (owner_.outerFileDrop_) owner_.outerFileDrop_(leave);
    }

    int stackDropRow(QPoint position, const QMimeData* data) const {
        if (!data || !StackDwellDropModifier::carriesDroppable(*data)) return -1;
        const QModelIndex index = indexAt(position);
        if (!index.isValid() || owner_.model().row(index.row()).kind != AudioListModel::RowKind::audio) return -1;
        return index.row();
    }

    int pictureDropRow(QPoint position, const QMimeData* data) const {
        if (!owner_.inMatchingMode() || !data) return -1;
        const QModelIndex index = indexAt(position);
        if (!index.isValid() || owner_.model().row(index.row()).kind != AudioListModel::RowKind::audio) return -1;
        if (MatchDragPayload::files(payloads(*data), MatchDragPayload::Kind::video).empty()) return -1;
        return index.row();
    }

    void setTarget(const std::filesystem::path& url) {
        if (owner_.dropTargetAudioURL_ == url) return;
        owner_.dropTargetAudioURL_ = url;
        viewport()->update();
    }

    void clearTarget() {
        if (!owner_.dropTargetAudioURL_) return;
        owner_.dropTargetAudioURL_.reset();
        viewport()->update();
    }

    // A row that changed in place is drawn again alone: the list view would
    // lay out every row again, and draw all that show, for each one.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override {
        if (owner_.model().changesInPlace()) QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        else QListView::dataChanged(topLeft, bottomRight, roles);
    }

    void paintEvent(QPaintEvent* event) override {
        QListView::paintEvent(event);
        if (!owner_.dropTargetAudioURL_) return;
        const int row = owner_.model().indexOfAudio(*owner_.dropTargetAudioURL_);
        if (row < 0) return;
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        const QRectF rect =
            QRectF(visualRect(model()->index(row, 0))).adjusted(1, 1, -1, -1 - owner_.model().spacingBelow(row));
        painter.drawRoundedRect(rect, 7, 7);
    }

    AudioListView& owner_;
    int pressRow_ = -1;
    QPoint pressPoint_;
    bool dragStarted_ = false;
    // The drop zone holds the drag (its glow is on).
    bool outerHolds_ = false;
};

AudioListView::AudioListView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), model_(new AudioListModel(state, this)) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new AudioListPlaceholder(state, this);
    auto* list = new AudioRowList(*this);
    list_ = list;
    list_->setModel(model_);
    list_->setItemDelegate(new AudioRowDelegate(*model_, list_));
    new WorkspaceListScrollAnchor(list_, AudioListModel::IdentityRole);
    stackDrop_ = new StackDwellDropModifier(state, list_, list_->viewport(), [this](const std::filesystem::path& url) {
        return mainRowRect(url);
    });
    // The pills and the highlight follow their rows.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, stackDrop_, &StackDwellDropModifier::relayout);
    connect(model_, &QAbstractItemModel::modelReset, stackDrop_, &StackDwellDropModifier::relayout,
            Qt::QueuedConnection);
    stack_->addWidget(placeholder_);
    stack_->addWidget(list_);
    setAccessibleName(qs(localized("drop.audioPlaceholder")));
    setMenuBuilder([&state](QMenu& menu, const std::filesystem::path& url) { buildAudioContextMenu(menu, state, url); });
    connect(model_, &AudioListModel::refreshed, this, &AudioListView::updateMode);
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("referenceVideo")) placeholder_->update();
    });
    updateMode();
}

void AudioListView::updateMode() {
    const bool empty = model_->isEmpty();
    if (empty) {
        // The list leaves: a pending reveal has nothing to scroll any more.
        ++revealGeneration_;
    }
    stack_->setCurrentWidget(empty ? placeholder_ : static_cast<QWidget*>(list_));
}

bool AudioListView::showsPlaceholder() const {
    model_->settle();
    return stack_->currentWidget() == placeholder_;
}

QString AudioListView::placeholderText() const { return static_cast<AudioListPlaceholder*>(placeholder_)->text(); }

QRect AudioListView::rowRect(int row) const { return list_->visualRect(model_->index(row)); }

bool AudioListView::inMatchingMode() const { return !state_.deduzEzuruVideos().empty(); }

void AudioListView::clickRow(int row, Qt::KeyboardModifiers modifiers) {
    if (row < 0 || row >= model_->rowCount()) return;
    const auto& entry = model_->row(row);
    if (entry.kind == AudioListModel::RowKind::additional) {
        const AdditionalTrackRef ref = *entry.ref;
        AudioListSelection::clickAdditional(state_, ref, modifiers & Qt::ControlModifier,
                                            modifiers & Qt::ShiftModifier, onAdditionalPreviewSelect_);
        return;
    }
    if (entry.kind != AudioListModel::RowKind::audio) return;
    const std::filesystem::path url = entry.file->url();
    AudioListSelection::click(state_, url, modifiers & Qt::ControlModifier, modifiers & Qt::ShiftModifier,
                              onAudioPreviewSelect_);
}

void AudioListView::contextClickRow(int row, QPoint globalPosition) {
    if (row < 0 || row >= model_->rowCount()) return;
    const auto entry = model_->row(row);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (entry.kind == AudioListModel::RowKind::audio) {
        AudioListSelection::contextClick(state_, entry.file->url());
        if (menuBuilder_) menuBuilder_(*menu, entry.file->url());
    } else if (entry.kind == AudioListModel::RowKind::additional) {
        AudioListSelection::contextClick(state_, AudioEntryIdentity::additional(*entry.ref));
        StackTrackMenu::build(*menu, state_, *entry.ref);
    } else {
        // The cancel entry of either kind of preparation carries the same key.
        QAction* cancel = menu->addAction(qs(localized("multimono.cancelPreparation")));
        if (entry.kind == AudioListModel::RowKind::multiMono) {
            const QUuid id = entry.preparationID;
            QPointer<AudioListView> self(this);
            connect(cancel, &QAction::triggered, this, [self, id] {
                if (self) self->state_.cancelMultiMonoBatch(id);
            });
        } else {
            const QUuid id = entry.preparationID;
            QPointer<AudioListView> self(this);
            connect(cancel, &QAction::triggered, this, [self, id] {
                if (self) self->state_.cancelAAFImport(id);
            });
        }
    }
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    openMenu_ = menu;
    menu->popup(globalPosition);
}

std::optional<QRect> AudioListView::mainRowRect(const std::filesystem::path& url) const {
    const int row = model_->indexOfAudio(url);
    if (row < 0) return std::nullopt;
    const QRect rect = rowRect(row).adjusted(0, 0, 0, -static_cast<int>(model_->spacingBelow(row)));
    if (!list_->viewport()->rect().intersects(rect)) return std::nullopt;
    return QRect(list_->viewport()->mapTo(list_, rect.topLeft()), rect.size());
}

QString AudioListView::toolTipAt(int row, QPoint position) const {
    const auto& entry = model_->row(row);
    const std::string home = QDir::homePath().toStdString();
    if (entry.kind == AudioListModel::RowKind::additional)
        return qs(MediaRowText::tooltipPath(entry.ref->additionalTrack, home));
    if (entry.kind != AudioListModel::RowKind::audio) return qs(model_->preparationHelp(entry));
    // The linked waveform and the sibling badge have help of their own.
    const MediaRowView view = model_->rowView(row, false);
    const QRectF rect = QRectF(rowRect(row)).adjusted(0, 0, 0, -model_->spacingBelow(row));
    if (const auto help = view.helpAt(rect, QPointF(position))) return qs(*help);
    return qs(MediaRowText::tooltipPath(entry.file->url(), home));
}

bool AudioListView::dropPictureOnRow(int row, const std::vector<std::string>& payloads) {
    if (!inMatchingMode() || row < 0 || row >= model_->rowCount()) return false;
    const auto& entry = model_->row(row);
    if (entry.kind != AudioListModel::RowKind::audio) return false;
    const auto pictures = MatchDragPayload::files(payloads, MatchDragPayload::Kind::video);
    if (pictures.empty()) return false;
    const std::filesystem::path audio = entry.file->url();
    const std::filesystem::path picture = pictures.front();
    QPointer<AppState> state(&state_);
    // After the drop has returned, as one undoable step; further pictures are ignored.
    QTimer::singleShot(0, this, [state, audio, picture] {
        if (state) state->performUndoable([&] { state->assignAudioToVideo(audio, picture, true); });
    });
    return true;
}

void AudioListView::requestReveal(const std::optional<std::filesystem::path>& audioURL) {
    if (!audioURL) return;
    const std::uint64_t generation = ++revealGeneration_;
    const std::filesystem::path target = *audioURL;
    QPointer<AudioListView> self(this);
    QTimer::singleShot(0, this, [self, generation, target] {
        if (!self || self->revealGeneration_ != generation) return;
        const int row = self->model_->indexOfAudio(target);
        if (row < 0) return;  // hidden by the search or gone
        self->list_->scrollTo(self->model_->index(row), QAbstractItemView::EnsureVisible);
    });
}

}  // namespace tarvello
