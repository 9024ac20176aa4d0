#include "Tarvello/App/Intake/FileDropTarget.h"

#include <QtCore/QMimeData>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Intake/DroppedURLList.h"

namespace tarvello {

FileDropTarget::FileDropTarget(QWidget* widget, Receiver receiver) : QObject(widget), receiver_(std::move(receiver)) {
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

std::vector<std::filesystem::path> FileDropTarget::droppedLocalFiles(const QMimeData& data) {
    static const QString uriList = QStringLiteral("text/uri-list");
    if (!data.hasFormat(uriList)) return {};
    const QByteArray bytes = data.data(uriList);
    return localFilesFromURIList(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

bool FileDropTarget::take(QEvent& event) {
    switch (event.type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto& drag = static_cast<QDragMoveEvent&>(event);
        if (drag.mimeData() && !droppedLocalFiles(*drag.mimeData()).empty())
            drag.acceptProposedAction();
        else
            drag.ignore();
        return true;
    }
    case QEvent::Drop: {
        auto& drop = static_cast<QDropEvent&>(event);
        auto files = drop.mimeData() ? droppedLocalFiles(*drop.mimeData()) : std::vector<std::filesystem::path>{};
        if (files.empty()) {
            drop.ignore();
            return true;
        }
        drop.acceptProposedAction();
        if (receiver_) receiver_(std::move(files));
        return true;
    }
    default: return false;
    }
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event) {
    return take(*event) || QObject::eventFilter(watched, event);
}

}  // namespace tarvello
