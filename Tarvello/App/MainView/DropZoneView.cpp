#include "Tarvello/App/MainView/DropZoneView.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/NoticeCapsule.h"
#include "Tarvello/App/MainView/PictureStrip.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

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
    notice_ = new NoticeCapsule(state, this);
    installEventFilter(this);
    // A file drag the list holds over no row of its own is the zone's.
    audioList_->setOuterFileDrop([this](QEvent& event) {
        showFileDrag(event);
        fileDrop_->take(event);
    });
}

void DropZoneView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    notice_->place();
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
