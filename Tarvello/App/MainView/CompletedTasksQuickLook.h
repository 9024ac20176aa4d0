#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>
#include <QCoro/QCoroTask>

#include "Tarvello/App/MainView/SharedPreviewPanel.h"

namespace tarvello {

// True only when a stat of the file, made on a worker thread, fails with
// ENOENT or ENOTDIR; every other answer counts as present. Never throws.
QCoro::Task<bool> isProvablyMissingOffMain(std::filesystem::path url);

class CompletedTasksQuickLookResponderView;

// Preview of the current file of a host's list and the keyboard of that list.
// The host feeds the files in its order and the current index; moving is the
// host's business, which answers with setItems again. Main thread only.
class CompletedTasksQuickLookController : public QObject {
    Q_OBJECT
public:
    using Path = std::filesystem::path;
    // The last availability answer and the file it was for.
    struct Validierung {
        Path url;
        bool verfuegbar = false;
    };

    explicit CompletedTasksQuickLookController(QObject* parent = nullptr);

    const std::vector<Path>& items() const { return items_; }
    const std::optional<std::int64_t>& selectedIndex() const { return selectedIndex_; }

    std::function<void(int step, bool extend)> onMoveSelection;
    std::function<void()> onSelectFirstItem;
    std::function<void(bool)> onFocusChanged;
    std::function<void()> onDeleteSelection;
    std::function<void()> onSelectAll;
    // The menu key or Shift+F10: the context menu of the current row.
    std::function<void()> onShowMenu;
    // Return or Enter: the current row's own action; false when it has none.
    std::function<bool()> onActivate;
    // The host's current row in the responder's window, for the window's placement.
    std::function<std::optional<QRect>()> selectedRowGlobalFrame;
    bool selectsFirstItemOnToggle = true;
    QPointer<CompletedTasksQuickLookResponderView> responderView;
    std::function<void(const Path&)> onMissingFile;
    std::optional<Validierung> validierung;
    std::uint64_t validierungsGeneration = 0;
    // True when the file may be shown; runs its file system work off the main thread.
    std::function<QCoro::Task<bool>(Path)> verfuegbarkeitspruefung;

    // The host's list changed or its current row moved. With focus the list
    // takes the keyboard and the visible window follows this list; without,
    // only a window this list already drives is refreshed.
    void setItems(std::vector<Path> items, std::optional<std::int64_t> selectedIndex, bool focus);
    // Space: closes a visible window, else opens it on the current file.
    void togglePreview();
    // ownedOnly: only a window this list drives, focus untouched; else any
    // visible window, and the keyboard returns to the list.
    void closePreviewPanel(bool ownedOnly);
    // Checks the current file; false when there is none, it is missing or the
    // answer came too late.
    QCoro::Task<bool> validateSelection();

    std::optional<Path> currentURL() const;
    std::optional<Path> availableSelectedURL() const;
    bool isSelectionKnownMissing() const;
    // The current row in global screen coordinates, when the host gives one.
    std::optional<QRect> selectedRowScreenFrame() const;

    // Counts the panel tasks that ran to their end, for tests that wait on them.
    std::uint64_t finishedPanelTasks() const { return finishedPanelTasks_; }

Q_SIGNALS:
    void panelTaskFinished();

private:
    static QCoro::Task<bool> validate(QPointer<CompletedTasksQuickLookController> self);
    static QCoro::Task<> refresh(QPointer<CompletedTasksQuickLookController> self, bool focus, bool changed);
    static QCoro::Task<> open(QPointer<CompletedTasksQuickLookController> self);
    bool drivesPanel() const;
    void focusResponder();
    void panelTaskDone();

    std::vector<Path> items_;
    std::optional<std::int64_t> selectedIndex_;
    std::uint64_t finishedPanelTasks_ = 0;
};

// The invisible widget that takes the keyboard for a host's list: it turns
// keys into the controller's hooks and feeds the shared preview window. It
// takes no clicks and draws nothing; the host draws its own focus.
class CompletedTasksQuickLookResponderView : public QWidget, public PreviewPanelDataSource {
    Q_OBJECT
public:
    explicit CompletedTasksQuickLookResponderView(QWidget* parent = nullptr);
    ~CompletedTasksQuickLookResponderView() override;

    QPointer<CompletedTasksQuickLookController> controller;
    bool allowsProgrammaticFocus = false;
    // Label and help read by assistive technologies in place of the list's own.
    std::optional<std::pair<QString, QString>> accessibilityTexts;

    bool hasFocusableContent() const { return hasFocusableContent_; }
    // Going from true to false while focused moves the keyboard on at the next turn.
    void setHasFocusableContent(bool has);
    bool acceptsFirstResponder() const { return hasFocusableContent_ || allowsProgrammaticFocus; }
    // Takes the keyboard when it may; true when it has it.
    bool becomeFirstResponder();
    // Links the view and the controller both ways (what the host's update does).
    void attach(CompletedTasksQuickLookController* controller);

    // The preview window's source.
    std::optional<std::filesystem::path> previewItem() const override;
    bool acceptsPreviewPanelControl() const override;
    void beginPreviewPanelControl() override;
    void endPreviewPanelControl() override;
    QObject* previewPanelObject() override { return this; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool hasFocusableContent_ = false;
};

}  // namespace tarvello
