#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QtCore/QObject>

class QMimeData;
class QWidget;

namespace tarvello {

// Makes a widget take drops of local files and hands their paths on, in drop
// order. A drag that carries no local file is refused.
class FileDropTarget : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<void(std::vector<std::filesystem::path>)>;
    // Owned by `widget`.
    FileDropTarget(QWidget* widget, Receiver receiver);

    // Read from the "text/uri-list" itself: Qt's own URL list turns comment lines
    // of a foreign list into URLs.
    static std::vector<std::filesystem::path> droppedLocalFiles(const QMimeData& data);

    // Answers a drag event (enter, move, drop) as the widget's own; false for any other event.
    bool take(QEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Receiver receiver_;
};

}  // namespace tarvello
