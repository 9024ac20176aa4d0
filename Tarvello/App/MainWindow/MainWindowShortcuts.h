#pragma once

#include <functional>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>

class QEvent;
class QKeyEvent;
class QWidget;

namespace tarvello {

// What the toolbar search answers for a key offered to it.
struct MainWindowSearchKeyRoutingDecision {
    bool deferDispatch = false;
};

// The messages between the main window's key monitor, its content and its
// toolbar; each names the window it concerns. Connections are direct, so a
// receiver has answered when the post returns.
class MainWindowMessages : public QObject {
    Q_OBJECT

public:
    static MainWindowMessages& shared();

Q_SIGNALS:
    // Every key press of the main window, before the monitor looks at it.
    void searchKeyWillDispatch(QWidget* window, QKeyEvent* event, MainWindowSearchKeyRoutingDecision* decision);
    // Ctrl+F.
    void searchActivation(QWidget* window);
    // The content's search text became empty.
    void collapseEmptySearch(QWidget* window);
};

// The main window's own keys: Ctrl+A selects all, Ctrl+F opens the search,
// Return and Enter go straight to the text field being edited, Backspace
// deletes the selection outside text fields. Every key is first offered to the
// toolbar search, which may keep it while its field takes the focus.
class MainWindowShortcuts : public QObject {
public:
    explicit MainWindowShortcuts(QObject* parent = nullptr);
    ~MainWindowShortcuts() override;

    void install();
    void uninstall();
    bool isInstalled() const { return installed_; }

    // Whether the monitor consumes the key press.
    bool handleKeyDown(QKeyEvent& event);

    std::function<void()> onSelectAll;
    std::function<void()> onDelete;
    // The key window; the application's active window unless replaced.
    std::function<QWidget*()> schluesselfenster;

    // True only while a Return or Enter is being handed to a text field.
    static bool isForwardingReturnToTextView();

    static bool isTextInput(const QWidget* widget);
    // Whether Return is the widget's own: a text input, a combo box, a spin box,
    // a list (here they open, step or pick with it) or a button other than the
    // window's default one.
    static bool takesReturn(const QWidget* widget);
    // Select All for the text field that has the focus in `window`; false when none has it.
    static bool selectAllInTextInput(const QWidget* window);
    // Whether the widget lies in one of the main window's lists: the audio
    // list, the picture tiles with the area around them, or the job list.
    static bool isInList(const QWidget* widget);
    // Whether the widget lies in the processing section: its header or its panel.
    static bool isInProcessingSection(const QWidget* widget);
    // Whether Return is kept from Start now: the user's last press in the main
    // window was in a list (whose rows take no focus) or in the processing
    // section, or an alert over it
    // was closed since; a press or a keyboard focus change elsewhere ends it.
    bool holdsReturnFromStart() const { return returnHeld_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void notePointerAndFocus(QObject* watched, QEvent* event);
    bool holdsReturn() const;

    bool installed_ = false;
    bool returnHeld_ = false;
    // A key press travels up the parents through the filter; it is looked at once.
    struct SeenKey {
        const QEvent* event = nullptr;
        int key = 0;
        int modifiers = 0;
        unsigned long long timestamp = 0;
        friend bool operator==(const SeenKey&, const SeenKey&) = default;
    };
    std::optional<SeenKey> lastSeen_;
    std::optional<SeenKey> lastPress_;
};

}  // namespace tarvello
