#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Player/PostInsertsPlayerRevision.h"
#include "Tarvello/App/Player/PostInsertsSpectrumTrail.h"
#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace tarvello {

class AppState;
class Defaults;
class InsertsStore;
class PostInsertsPlayerController;

// Seconds as m:ss, or h:mm:ss once the reference reaches an hour; fractions cut off.
QString formatPlayerTime(double seconds, double reference);
// "position / duration".
QString playerTimeReadout(double position, double duration);

// What a key does in the player or inserts window.
enum class PlayerShortcut { none, toggleVariant, togglePlayback, removeLoop, toggleLoop };
struct PlayerShortcutState {
    bool canToggleVariant = false;
    bool isReady = false;
    bool isLoopPreparing = false;
    bool hasLoopRegion = false;
};
// The key's action, or none when the key or its modifiers are not ours or its
// condition does not hold. Keypad keys carry the keypad modifier, which counts for nothing.
PlayerShortcut playerShortcutFor(int key, Qt::KeyboardModifiers modifiers, const PlayerShortcutState& state);
// Windows whose name is "postInsertsPlayer" or "insert", or begins with either and a hyphen.
bool servesPlayerShortcuts(const QString& windowName);

// B, Space, Escape and keypad slash for the player, while the player or the
// inserts window has the keyboard and no text field, button or sheet does.
class PostInsertsPlayerShortcuts : public QObject {
    Q_OBJECT
public:
    explicit PostInsertsPlayerShortcuts(QObject* parent = nullptr);
    ~PostInsertsPlayerShortcuts() override;

    QPointer<PostInsertsPlayerController> controller;
    void start();
    void stop();
    bool isStarted() const { return started_; }
    // Whether the key press was taken (then it goes no further).
    bool handleKeyPress(QWidget* window, QKeyEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool started_ = false;
};

// The overview waveform with the play position and the loop region: a click
// seeks, a drag marks a loop passage.
class PostInsertsPlayerWaveform : public QWidget {
    Q_OBJECT
public:
    explicit PostInsertsPlayerWaveform(PostInsertsPlayerController& controller, QWidget* parent = nullptr);
    // What the strip's width stands for: the waveform's length, else the duration.
    double span() const;
    // The time under a horizontal position, within the span.
    double timeAt(double x) const;
    // The grips of the loop's start and end; empty without a loop.
    std::pair<QRectF, QRectF> handleRects() const;
    bool showsFocusRing() const { return showsFocusRing_; }
    // Delete, Backspace and Escape remove the loop; the arrows seek 5 s.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    PostInsertsPlayerController& controller_;
    // The region after an edge drag of `dx` points from where it began.
    std::pair<double, double> resized(double dx) const;

    std::optional<double> pressX_;
    bool isSelecting_ = false;
    std::optional<std::pair<double, double>> resizeOrigin_;
    bool resizingStart_ = false;
    bool didResize_ = false;
    bool showsFocusRing_ = false;
};

// Peak and RMS bars per side with holds, and the limiter's gain reduction.
class PostInsertsPlayerMetersView : public QWidget {
    Q_OBJECT
public:
    explicit PostInsertsPlayerMetersView(PostInsertsPlayerController& controller, QWidget* parent = nullptr);
    const PostInsertsPlayerMeterBallistics& ballistics() const { return ballistics_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    PostInsertsPlayerController& controller_;
    PostInsertsPlayerMeterBallistics ballistics_;
    QTimer* timer_ = nullptr;
    std::int64_t lastTick_ = 0;
};

// The live spectrum of what is heard, with its peak-hold curve and sinking history.
class PostInsertsSpectrumView : public QWidget {
    Q_OBJECT
public:
    explicit PostInsertsSpectrumView(PostInsertsPlayerController& controller, QWidget* parent = nullptr);
    const PostInsertsSpectrumTrail& trail() const { return trail_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static constexpr double floorDB = -90;

    PostInsertsPlayerController& controller_;
    PostInsertsSpectrumTrail trail_;
    int historyRevision_ = 0;
    bool reducedMotion_ = false;
    QTimer* timer_ = nullptr;
};

// The content of the player window: it owns the controller, prepares the
// audition whenever what should be heard changes, and shows title,
// waveform, transport, meters, spectrum and the comparison row.
class PostInsertsPlayerContent : public QWidget {
    Q_OBJECT
public:
    PostInsertsPlayerContent(AppState& app, std::unique_ptr<PostInsertsPlayerController> controller = nullptr,
                             QWidget* parent = nullptr);
    ~PostInsertsPlayerContent() override;

    PostInsertsPlayerController& controller() const { return *controller_; }
    PostInsertsPlayerShortcuts& shortcuts() const { return *shortcuts_; }
    // The single status text of the window.
    QString statusText() const;
    QPushButton* transportButton() const { return transport_; }
    QToolButton* loopToggle() const { return loop_; }
    QCheckBox* bypassBox() const { return bypass_; }
    QLabel* timeReadout() const { return time_; }
    PostInsertsPlayerWaveform* waveform() const { return waveform_; }
    // Called by the window.
    void windowClosed();
    void windowReopened();
    void windowVisibilityChanged(bool visible);

private:
    void refresh();
    void checkRevision();
    void prepare();
    std::shared_ptr<InsertsStore> store() const;

    AppState& app_;
    std::unique_ptr<PostInsertsPlayerController> controller_;
    PostInsertsPlayerShortcuts* shortcuts_ = nullptr;
    std::optional<PostInsertsPlayerRevision> seenRevision_;
    bool seenExportActive_ = false;
    int reopening_ = 0;
    bool isWindowOpen_ = true;
    bool isWindowVisible_ = true;
    TaskHandlePtr preparation_;
    std::shared_ptr<void> storeObservation_;
    QTimer* revisionTimer_ = nullptr;

    QLabel* title_ = nullptr;
    PostInsertsPlayerWaveform* waveform_ = nullptr;
    QLabel* waveformStatus_ = nullptr;
    QPushButton* transport_ = nullptr;
    QToolButton* loop_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* statusAction_ = nullptr;
    QWidget* meters_ = nullptr;
    QWidget* blind_ = nullptr;
    QWidget* comparisonSwitch_ = nullptr;
    QCheckBox* bypass_ = nullptr;
    QComboBox* monitor_ = nullptr;
    QWidget* match_ = nullptr;
};

// The player window: its content exists only while "inserts.postInsertPlayerEnabled" is on.
class PostInsertsPlayerWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* enabledKey = "inserts.postInsertPlayerEnabled";

    // The setting is read from `defaults`, the standard settings when absent.
    explicit PostInsertsPlayerWindow(AppState& app, std::shared_ptr<Defaults> defaults = nullptr,
                                     QWidget* parent = nullptr);
    PostInsertsPlayerContent* content() const { return content_; }
    // On screen: shown, not minimised and not wholly covered.
    bool isOnScreen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void followSetting();
    // Tells the content whether the window can be seen, once the event that changed it is handled.
    void reportVisibility();

    AppState& app_;
    std::shared_ptr<Defaults> defaults_;
    PostInsertsPlayerContent* content_ = nullptr;
    std::shared_ptr<void> settingObservation_;
    bool closed_ = false;
    bool exposureWatched_ = false;
};

}  // namespace tarvello
