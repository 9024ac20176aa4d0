#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Tarvello/App/MainView/CompletedTasksQuickLook.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"

namespace tarvello {

// The preview of the drop zone's current row. It drives the shared preview
// window through the same controller as the job list, fed with the files the
// rows preview: an assigned audio previews the audio, a stack row its track.
class DropZoneQuickLookController : public QObject {
    Q_OBJECT
public:
    explicit DropZoneQuickLookController(QObject* parent = nullptr);

    void setItems(std::vector<DropZonePreviewItem> items, std::optional<std::int64_t> selectedIndex, bool takeFocus);
    void togglePreview();
    void closePreviewPanel(bool onlyIfDataSource);

    const std::vector<DropZonePreviewItem>& items() const { return items_; }
    std::optional<std::filesystem::path> currentURL() const { return panel_->currentURL(); }
    std::optional<std::filesystem::path> validatedURL() const { return panel_->availableSelectedURL(); }
    bool isCurrentItemProvablyMissing() const { return panel_->isSelectionKnownMissing(); }
    CompletedTasksQuickLookController& panelControl() { return *panel_; }
    const CompletedTasksQuickLookController& panelControl() const { return *panel_; }
    // The row the keyboard is on, of the column the zone shows.
    std::optional<DropZonePreviewItem> currentRow() const;
    // Tells a screen reader the current row while the zone has the keyboard.
    void announceCurrentRow();

    // +1 next row, -1 previous row.
    std::function<void(int)> onMoveSelection;
    // Called when the responder took the keyboard.
    std::function<void()> onFocusEntered;
    // +1 Tab, -1 Shift+Tab; true when the drop zone moved to another column.
    std::function<bool(int)> onMoveColumn;

    // Gives the keyboard to the responder view, in its window, when it has one.
    void focusResponder();
    bool responderHasFocus() const;

private:
    CompletedTasksQuickLookController* panel_;
    std::vector<DropZonePreviewItem> items_;
};

// The drop zone's invisible keyboard widget: it covers the zone, lets every
// click through, draws the focus ring while it has the keyboard and turns
// keys into preview navigation. Tab and Shift+Tab ask the zone to change
// column before the window may move the focus on.
class DropZoneQuickLookResponderView : public CompletedTasksQuickLookResponderView {
    Q_OBJECT
public:
    explicit DropZoneQuickLookResponderView(QWidget* parent = nullptr);
    void attach(DropZoneQuickLookController* owner);
    QPointer<DropZoneQuickLookController> dropZoneController;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool entered_ = false;
};

}  // namespace tarvello
