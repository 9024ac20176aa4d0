/*
 * Gives a cover widget keyboard and assistive access, and turns pasted data or chosen files into
 * images. A paste goes straight to the owner's action; a choice takes a token, waits for the file
 * dialog, decodes the file in the background and hands over image and token together. The import
 * functions follow the same pattern, so the receiver can tell an outdated result from the current
 * one. Since the waiting parts may outlive the widgets, they check a guarded pointer before
 * delivering.
 */
#include "Tarvello/App/Preferences/CoverTastaturzugang.h"

#include <sys/stat.h>

#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QImageReader>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/ChosenPath.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

// Larger files are no cover picture; reading them would only cost memory.
constexpr qint64 largestImageFile = 256LL * 1024 * 1024;

// One flag for the whole process, so two wells can't open a dialog each. It is a plain bool, which
// suits the GUI thread, where dialogs have to run.
bool chooserOpen = false;

constexpr const char* wellProperty = "tarvello.coverWell";

QCoro::Task<std::optional<QImage>> loadInBackground(fs::path file) {
    auto work = [path = std::move(file)]() -> std::optional<QImage> {
        try {
            return CoverImport::loadImageFile(path);
        } catch (...) {
            // A failure to decode, even an exception, becomes an empty result, so the awaiting
            // code has just one case to handle.
            return std::nullopt;
        }
    };
    QFuture<std::optional<QImage>> loading = AsyncBridge::inBackground(std::move(work));
    std::optional<QImage> image = co_await loading;
    co_return image;
}

// The parameters are taken by value because the coroutine goes on after its caller has returned,
// when references could dangle. The context is checked after the wait, as it may have been
// destroyed in the meantime.
QCoro::Task<> deliverFile(QPointer<QObject> context, fs::path file, std::uint64_t token,
                          std::function<void(const QImage&, std::uint64_t)> deliver) {
    auto loading = loadInBackground(std::move(file));
    const auto image = co_await std::move(loading);
    if (!context || !image) co_return;
    deliver(*image, token);
}

// The well as assistive tools see it, with its choose action.
class CoverWellAccessible : public QAccessibleWidget {
public:
    explicit CoverWellAccessible(QWidget* well) : QAccessibleWidget(well, QAccessible::Button) {}

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << CoverTastaturzugang::chooseActionName();
    }
    void doAction(const QString& name) override {
        if (name != CoverTastaturzugang::chooseActionName()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // The search covers direct children only, which suffices because the constructor makes the
        // access object a child of its well.
        if (auto* access = widget()->findChild<CoverTastaturzugang*>(QString(), Qt::FindDirectChildrenOnly))
            access->chooseCoverImage();
    }
};

QAccessibleInterface* coverWellFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(wellProperty).toBool()) return new CoverWellAccessible(widget);
    // Null tells Qt that this factory doesn't handle the object, so other factories get their
    // turn.
    return nullptr;
}

}  // namespace

namespace CoverImport {

// Looks only at what kinds of data are offered and decodes nothing. The test for an empty list
// matters to importItems, which takes the first URL without checking again.
bool offersCover(const QMimeData& data) {
    if (data.hasImage()) return true;
    return data.hasUrls() && !data.urls().isEmpty();
}

std::optional<QImage> loadImageFile(const fs::path& file) {
    struct stat info {};
    // Only a regular file is read: a FIFO or device would block or never end.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > largestImageFile) return std::nullopt;
    QFile source(QString::fromStdString(file.string()));
    if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&source);
    // Applies the orientation stored in the picture, so a photo taken sideways comes out upright.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

// True means that the data was taken on, not that an image will arrive: an unreadable picture or a
// remote URL also returns true and delivers nothing. Image data goes before URLs, and of several
// URLs only the first counts.
bool importItems(const QMimeData& data, QObject* context, const std::function<std::uint64_t()>& begin,
                 std::function<void(const QImage&, std::uint64_t)> deliver) {
    if (!offersCover(data)) return false;
    const std::uint64_t token = begin();
    QPointer<QObject> guarded(context);
    if (data.hasImage()) {
        const QImage image = qvariant_cast<QImage>(data.imageData());
        if (image.isNull()) return true;
        // Delivery waits for the event loop, so that it comes after this function has returned,
        // just as it does for files. The image is taken out beforehand because the mime data may
        // be gone by then.
        QTimer::singleShot(0, context, [guarded, image, token, deliver] {
            if (guarded) deliver(image, token);
        });
        return true;
    }
    const QUrl first = data.urls().constFirst();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    if (first.isLocalFile()) deliverFile(guarded, fs::path(first.toLocalFile().toStdString()), token, std::move(deliver));
    return true;
}

}  // namespace CoverImport

CoverTastaturzugang::CoverTastaturzugang(QWidget* well, Actions actions, Chooser chooser)
    : QObject(well), well_(well), actions_(std::move(actions)), chooser_(std::move(chooser)) {
    // The static runs the installation once per process, however many wells are created.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(coverWellFactory);
        return true;
    }();
    (void)factoryInstalled;
    well_->setProperty(wellProperty, true);
    well_->setFocusPolicy(Qt::StrongFocus);
    well_->installEventFilter(this);
}

QString CoverTastaturzugang::chooseActionName() { return QString::fromStdString(localized("tags.cover.choose")); }

bool CoverTastaturzugang::chooserIsOpen() { return chooserOpen; }

bool CoverTastaturzugang::eventFilter(QObject* watched, QEvent* event) {
    if (watched == well_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Paste)) {
            if (const QMimeData* data = QApplication::clipboard()->mimeData(); data && actions_.einfuegen)
                actions_.einfuegen(*data);
            // The key is consumed even if there was nothing to paste, so it doesn't reach the
            // well's own handling.
            return true;
        }
        const bool choose = key->key() == Qt::Key_Space || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Shift and the keypad flag are let through; the latter matters because Enter on the
        // number pad carries it.
        if (choose && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            chooseCoverImage();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<bool> CoverTastaturzugang::chooseCoverImage() {
    // The token is taken first: a choice begun later wins over this one.
    const std::uint64_t token = actions_.beginnen ? actions_.beginnen() : 0;
    // The object may be destroyed while the dialog is open or the file loads. The chooser and the
    // action are therefore copied into locals, and self is checked before the result is handed
    // over.
    QPointer<CoverTastaturzugang> self(this);
    const Chooser chooser = chooser_ ? chooser_ : Chooser(chooseCoverImageFile);
    const auto uebernehmen = actions_.uebernehmen;
    auto choosing = chooser();
    const std::optional<fs::path> file = co_await std::move(choosing);
    if (!file) co_return false;
    auto loading = loadInBackground(*file);
    const auto image = co_await std::move(loading);
    if (!image || !self) co_return false;
    if (uebernehmen) uebernehmen(*image, token);
    co_return true;
}

QCoro::Task<std::optional<fs::path>> CoverTastaturzugang::chooseCoverImageFile() {
    // A second request while a dialog is open gets an empty result at once, which the caller
    // treats like a cancelled choice.
    if (chooserOpen) co_return std::nullopt;
    chooserOpen = true;
    QStringList types;
    for (const QByteArray& type : QImageReader::supportedMimeTypes()) types.append(QString::fromLatin1(type));
    QPointer<QFileDialog> dialog = new QFileDialog();
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setMimeTypeFilters(types);
    auto choosing = awaitChosenPath(dialog);
    const std::optional<fs::path> chosen = co_await std::move(choosing);
    chooserOpen = false;
    co_return chosen;
}

}  // namespace tarvello
