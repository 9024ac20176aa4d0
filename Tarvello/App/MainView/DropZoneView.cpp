#include "Tarvello/App/MainView/DropZoneView.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

// One tile per listed picture: the reference first, then the others.
class PictureStrip : public QWidget {
public:
    static constexpr int stripHeight = 44;

    PictureStrip(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
        setFixedHeight(stripHeight);
        connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
            if (name == QLatin1String("referenceVideo") || name == QLatin1String("extraVideos") ||
                name == QLatin1String("deduzEzuruVideos"))
                update();
        });
    }

    std::vector<MediaFile> pictures() const {
        std::vector<MediaFile> files;
        if (state_.referenceVideo()) files.push_back(*state_.referenceVideo());
        for (const auto& file : state_.extraVideos()) files.push_back(file);
        for (const auto& file : state_.deduzEzuruVideos()) files.push_back(file);
        return files;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Appearance appearance = appearanceFor(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont font = this->font();
        font.setPixelSize(11);
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        const auto files = pictures();
        if (files.empty()) {
            painter.setPen(DesignSystem::secondaryInk().resolved(appearance));
            painter.drawText(QRectF(rect()).adjusted(4, 0, -18, 0), Qt::AlignVCenter | Qt::AlignLeft,
                             QString::fromStdString(localized("drop.videoPlaceholder")));
            return;
        }
        double x = 2;
        for (const auto& file : files) {
            const QString name = QString::fromStdString(file.url().filename().string());
            const double width = std::min(220.0, std::ceil(metrics.horizontalAdvance(name)) + 24);
            const QRectF tile(x, 6, width, stripHeight - 12);
            painter.setPen(Qt::NoPen);
            painter.setBrush(DesignSystem::tileFill().resolved(appearance));
            painter.drawRoundedRect(tile, 7, 7);
            painter.setPen(DesignSystem::ink().resolved(appearance));
            painter.drawText(tile.adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                             metrics.elidedText(name, Qt::ElideMiddle, width - 24));
            x += width + 6;
            if (x > this->width()) break;
        }
    }

private:
    AppState& state_;
};

DropZoneView::DropZoneView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), audioList_(new AudioListView(state, this)), pictures_(new PictureStrip(state, this)) {
    setObjectName(QStringLiteral("dropZone"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pictures_);
    layout->addWidget(audioList_, 1);
    QPointer<DropZoneView> self(this);
    fileDrop_ = new FileDropTarget(this, [self](std::vector<std::filesystem::path> urls) {
        if (self) self->handleURLDrop(std::move(urls));
    });
    // Installed after the drop target, so it sees each drag event first and lets it pass.
    feedback_ = new LinkDropFeedback(this, 10);
    installEventFilter(this);
    // A file drag the list holds over no row of its own is the zone's.
    audioList_->setOuterFileDrop([this](QEvent& event) {
        showFileDrag(event);
        fileDrop_->take(event);
    });
}

bool DropZoneView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this) showFileDrag(*event);
    return QWidget::eventFilter(watched, event);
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

QWidget* DropZoneView::pictureStrip() const { return pictures_; }

void DropZoneView::handleURLDrop(std::vector<std::filesystem::path> urls) {
    QPointer<AppState> state(&state_);
    QTimer::singleShot(0, this, [state, urls = std::move(urls)] {
        if (state) state->handleDroppedURLs(urls);
    });
}

}  // namespace tarvello
