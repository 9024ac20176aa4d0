#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QtCore/QObject>
#include <QtGui/QImage>

class QMimeData;
class QWidget;

namespace tarvello {

// Cover images that reach a well by drop or paste: the image an item holds,
// or the image file it names. Delivered on the main thread, later.
namespace CoverImport {
// Whether the data offers an image or a file; only then is there an import.
bool offersCover(const QMimeData& data);
// The image of a local file; none for anything that is not a regular file
// holding a decodable image. Blocking: call it off the main thread.
std::optional<QImage> loadImageFile(const std::filesystem::path& file);
// Starts an import of the data's first item: false (and nothing begins)
// when it offers no cover. Otherwise `begin` gives the token at once and
// `deliver` receives the image with it when one results.
bool importItems(const QMimeData& data, QObject* context, const std::function<std::uint64_t()>& begin,
                 std::function<void(const QImage&, std::uint64_t)> deliver);
}  // namespace CoverImport

// Makes a cover well usable without a mouse: it takes keyboard focus, Space
// or Return (and the assistive action "tags.cover.choose") open a chooser for
// an image file, and Paste takes images or image files. It knows nothing of
// tags: the well hands in how an import begins, how a chosen image is taken
// and how pasted data is taken.
class CoverTastaturzugang : public QObject {
    Q_OBJECT

public:
    using Chooser = std::function<QCoro::Task<std::optional<std::filesystem::path>>()>;

    struct Actions {
        std::function<std::uint64_t()> beginnen;
        std::function<void(const QImage&, std::uint64_t)> uebernehmen;
        std::function<bool(const QMimeData&)> einfuegen;
    };

    // Decorates `well`, whose child it becomes. Without a chooser the image
    // file panel is used.
    CoverTastaturzugang(QWidget* well, Actions actions, Chooser chooser = {});

    // Takes a token and lets the user choose; true once an image was handed over.
    QCoro::Task<bool> chooseCoverImage();
    // The localized name of the assistive action.
    static QString chooseActionName();

    // True while the image file panel of any well is open.
    static bool chooserIsOpen();
    // The image file panel: at most one at a time in the process; a request
    // while it is open gets none at once.
    static QCoro::Task<std::optional<std::filesystem::path>> chooseCoverImageFile();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* well_;
    Actions actions_;
    Chooser chooser_;
};

}  // namespace tarvello
