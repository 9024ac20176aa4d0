#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/WashiPaper.h"
#include "Tarvello/App/Preferences/CoverTastaturzugang.h"
#include "Tarvello/App/Preferences/PreferencePane.h"
#include "Tarvello/Media/Export/MetadataTags.h"

class QLineEdit;
class QToolButton;

namespace tarvello {

class HoldToResetButton;

// Pictures between the tag store and the screen.
QImage imageOfCover(const CoverPicture& cover);
CoverPicture coverOfImage(const QImage& image);

// The square cover well: the cover, or an empty paper well that asks for a
// picture. Takes dropped and pasted images and image files, and the keyboard.
class CoverDropView : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 132;

    struct Actions {
        std::function<CoverPicture()> image;
        std::function<std::uint64_t()> onBeginImport;
        std::function<void(const QImage&, std::uint64_t)> onDrop;
        std::function<void()> onClear;
    };

    explicit CoverDropView(Actions actions, CoverTastaturzugang::Chooser chooser = {}, QWidget* parent = nullptr);

    bool isTargeted() const { return isTargeted_; }
    QToolButton* removeButton() const { return remove_; }
    CoverTastaturzugang* keyboardAccess() const { return access_; }
    // Reads the cover again.
    void refresh();
    // The drop and paste import; false when the data offers no picture.
    bool importItems(const QMimeData& data);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setTargeted(bool targeted);

    Actions actions_;
    QImage shown_;
    CoverPicture shownCover_;
    bool isTargeted_ = false;
    QToolButton* remove_;
    CoverTastaturzugang* access_;
    WashiPainter paper_;
};

// The metadata written into delivery files: embedding on or off, seven text
// fields and a cover picture, all kept by the application's tag store.
class TagsPane : public PreferencePane {
    Q_OBJECT

public:
    explicit TagsPane(PreferencesEnvironment environment, CoverTastaturzugang::Chooser chooser = {}, QWidget* parent = nullptr);

    CoverDropView* coverWell() const { return cover_; }
    QLineEdit* field(MetadataTags::Property property) const;
    HoldToResetButton* resetButton() const { return reset_; }
    QWidget* editor() const { return editor_; }

    // Takes an image for the import with `token`; a newer import or a removal wins.
    void adoptCover(const QImage& image, std::uint64_t token);

private:
    CoverDropView* cover_ = nullptr;
    QWidget* editor_ = nullptr;
    HoldToResetButton* reset_ = nullptr;
    std::vector<std::pair<MetadataTags::Property, QLineEdit*>> fields_;
    std::shared_ptr<void> observation_;
};

}  // namespace tarvello
