#include "Tarvello/App/MainView/AudioListView.h"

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
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/WorkspaceListScrollAnchor.h"

namespace tarvello {

namespace {

constexpr int rowSpacing = 7;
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
        const QColor slate = slateInk(appearance);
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
    static QColor slateInk(Appearance appearance) {
        return appearance == Appearance::dark ? QColor(185, 193, 217) : QColor(98, 102, 119);
    }
    AppState& state_;
};

class AudioRowDelegate : public QStyledItemDelegate {
public:
    AudioRowDelegate(AudioListModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool hovering = option.state & QStyle::State_MouseOver;
        model_.rowAppeared(index.row());
        const MediaRowView row = model_.rowView(index.row(), hovering);
        QRectF rect = QRectF(option.rect).adjusted(0, 0, 0, -rowSpacing);
        row.paint(*painter, rect, appearanceFor(option.widget));
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const MediaRowView row = model_.rowView(index.row(), false);
        return {option.rect.width(), static_cast<int>(row.height()) + rowSpacing};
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
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        setDragDropMode(QAbstractItemView::NoDragDrop);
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

    bool viewportEvent(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            const QModelIndex index = indexAt(help->pos());
            if (!index.isValid()) {
                QToolTip::hideText();
                return true;
            }
            const auto& row = owner_.model().row(index.row());
            const std::string text = row.kind == AudioListModel::RowKind::audio
                                         ? MediaRowText::tooltipPath(row.file->url(), QDir::homePath().toStdString())
                                         : owner_.model().preparationHelp(row);
            QToolTip::showText(help->globalPos(), qs(text), viewport(), visualRect(index));
            return true;
        }
        return QListView::viewportEvent(event);
    }

    void dragEnterEvent(QDragEnterEvent* event) override { dragMoveEvent(event); }

    void dragMoveEvent(QDragMoveEvent* event) override {
        const int row = pictureDropRow(event->position().toPoint(), event->mimeData());
        if (row < 0) {
            clearTarget();
            // A file drag goes on to the drop zone around the list.
            event->ignore();
            return;
        }
        setTarget(owner_.model().row(row).file->url());
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

    void dragLeaveEvent(QDragLeaveEvent*) override { clearTarget(); }

    void dropEvent(QDropEvent* event) override {
        const int row = pictureDropRow(event->position().toPoint(), event->mimeData());
        if (row < 0 || !owner_.dropPictureOnRow(row, payloads(*event->mimeData()))) {
            event->ignore();
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

private:
    static std::vector<std::string> payloads(const QMimeData& data) {
        std::vector<std::string> texts;
        if (!data.hasText()) return texts;
        for (const QString& line : data.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            texts.push_back(line.trimmed().toStdString());
        return texts;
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

    void paintEvent(QPaintEvent* event) override {
        QListView::paintEvent(event);
        if (!owner_.dropTargetAudioURL_) return;
        const int row = owner_.model().indexOfAudio(*owner_.dropTargetAudioURL_);
        if (row < 0) return;
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        const QRectF rect = QRectF(visualRect(model()->index(row, 0))).adjusted(1, 1, -1, -1 - rowSpacing);
        painter.drawRoundedRect(rect, 7, 7);
    }

    AudioListView& owner_;
    int pressRow_ = -1;
    QPoint pressPoint_;
    bool dragStarted_ = false;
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
    stack_->addWidget(placeholder_);
    stack_->addWidget(list_);
    setAccessibleName(qs(localized("drop.audioPlaceholder")));
    setMenuBuilder([&state](QMenu& menu, const std::filesystem::path& url) { buildAudioContextMenu(menu, state, url); });
    connect(model_, &QAbstractItemModel::modelReset, this, &AudioListView::updateMode);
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

bool AudioListView::showsPlaceholder() const { return stack_->currentWidget() == placeholder_; }

QString AudioListView::placeholderText() const { return static_cast<AudioListPlaceholder*>(placeholder_)->text(); }

QRect AudioListView::rowRect(int row) const { return list_->visualRect(model_->index(row)); }

bool AudioListView::inMatchingMode() const { return !state_.deduzEzuruVideos().empty(); }

void AudioListView::clickRow(int row, Qt::KeyboardModifiers modifiers) {
    if (row < 0 || row >= model_->rowCount()) return;
    const auto& entry = model_->row(row);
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
            // Cancelling an import arrives with the AAF import.
            cancel->setEnabled(false);
        }
    }
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    openMenu_ = menu;
    menu->popup(globalPosition);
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
