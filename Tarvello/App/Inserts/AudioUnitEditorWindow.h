#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <nlohmann/json.hpp>

class QComboBox;
class QLabel;
class QPushButton;
class QStackedLayout;

class QLineEdit;

namespace tarvello {

// A plug-in size is usable when both sides lie within 20 to 20000 points;
// anything else gives way to 480 by 320.
bool isUsablePluginSize(QSize size);
QSize usablePluginSizeOr(QSize size);

// The plug-in size a new editor starts with: the UI's own when usable;
// otherwise the UI has not settled yet (`provisional`), and the size last seen
// for the same unit stands in, else 480 by 320.
struct InitialPluginSize {
    QSize size;
    bool provisional = false;
    friend bool operator==(const InitialPluginSize&, const InitialPluginSize&) = default;
};
InitialPluginSize initialPluginSize(QSize measured, std::optional<QSize> remembered);
// Of the sizes a UI reported in one turn the last usable one, unless the
// window already has it; unusable reports are dropped.
std::optional<QSize> coalescedPluginSize(const std::vector<QSize>& reported, std::optional<QSize> applied);

// Where a window frame of `frame`'s size goes so that it lies inside `room`:
// where it is when it fits there, else moved the least distance in; a frame
// larger than the room keeps its top left corner in the room.
QPoint frameTopLeftInside(QRect frame, QRect room);
// Where a new editor's frame goes: beside the window that opened it (right,
// else left) where it fits in `room`, so that the chain stays in view; else
// centred over that window; inside `room` either way.
QPoint newEditorTopLeft(QRect frame, QRect opener, QRect room);

// Brings an editor window to the front, placed inside the available area of
// its screen (a new one beside the window that was active before); a text field being edited in the
// window that was active before ends its editing first, so no half-typed
// value is left behind.
void presentEditorWindow(QWidget* window);

// One plug-in editor window: an optional preset bar above the plug-in area.
// The area holds a native container the plug-in's own UI is parented to (it
// lives in the editor helper), or a generic view of the control ports, or the
// placeholder that stands in once the helper has gone. While a render shows
// through it, the window is read-only.
class AudioUnitEditorWindow : public QWidget {
    Q_OBJECT
public:
    explicit AudioUnitEditorWindow(const QString& title = {}, const nlohmann::json& presets = nlohmann::json::array(),
                                   QWidget* parent = nullptr);

    // The native window the plug-in's UI becomes a child of; 0 where the
    // platform has no X11 windows (the generic view is used then).
    quint64 containerWindowID();
    QWidget* container() const { return container_; }
    // Replaces the container by sliders and switches for the control ports.
    void showGenericView(const nlohmann::json& ports);
    bool showsGenericView() const { return generic_ != nullptr; }
    // Sizes the plug-in area (and the window around it) to the plug-in.
    void setPluginSize(QSize size);
    QSize pluginSize() const { return pluginSize_; }
    // The helper ended: its view went with it.
    void showPlaceholder();
    bool showsPlaceholder() const { return placeholder_ != nullptr; }
    void setRenderReadOnly(bool readOnly);
    bool isRenderReadOnly() const { return readOnly_; }
    // The unit an audition plays for this slot shown in place of the
    // editor's own view: its control ports with the values it holds. The
    // preset bar stays off meanwhile (its presets are the editor's unit's).
    void showLiveRenderView(const nlohmann::json& ports, const nlohmann::json& values);
    void hideLiveRenderView();
    bool showsLiveRenderView() const { return live_ != nullptr; }
    void setLiveRenderPortValue(const std::string& symbol, float value);
    // A port changed elsewhere (the UI, a preset): the generic view follows.
    void setPortValue(const std::string& symbol, float value);
    // The preset row shown: none is the custom row.
    void setCurrentPreset(std::optional<int> index);
    std::optional<int> currentPreset() const;

Q_SIGNALS:
    void portEdited(const QString& symbol, float value);
    // A control of the live-render view was moved.
    void liveRenderPortEdited(const QString& symbol, float value);
    // A preset row was chosen; -1 is the custom row.
    void presetChosen(int index);
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct GenericControl {
        QWidget* widget;
        float minimum, maximum;
        bool toggled, integer, output;
        // Beside a slider: its value with the port's unit, which also takes a typed value.
        QLineEdit* field = nullptr;
        QString unit{};
        // The value the port was last set to: a slider shows it only to its step.
        std::shared_ptr<float> current = std::make_shared<float>(0.0f);
    };
    using GenericControls = std::map<std::string, GenericControl>;
    // Sliders with their value fields and switches for `ports`; each edit goes to `edited`.
    QWidget* makeGenericView(const nlohmann::json& ports, GenericControls& controls, bool live);
    static void setControlValue(const GenericControls& controls, const std::string& symbol, float value);
    void setArea(QWidget* content);
    void updateBar();

    QWidget* area_ = nullptr;
    QStackedLayout* areaLayout_ = nullptr;
    QWidget* container_ = nullptr;
    QWidget* generic_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QLabel* readOnlyBanner_ = nullptr;
    QComboBox* presetBox_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QSize pluginSize_{480, 320};
    int barHeight_ = 0;
    bool readOnly_ = false;
    GenericControls controls_;
    QWidget* live_ = nullptr;
    GenericControls liveControls_;
};

}  // namespace tarvello
