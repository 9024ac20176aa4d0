#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Player/PostInsertsPlayerRevision.h"
#include "Tarvello/App/Player/PostInsertsSpectrumTrail.h"
#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QPainter;
class QPushButton;
class QTimer;
class QVariantAnimation;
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
// The position as assistive technology reads it: "position of duration".
QString spokenPlayerPosition(double position, double duration);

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
// seeks, a drag marks a loop passage, a drag on an edge moves that edge.
// The strip's width stands for the span: the waveform's length, else the duration.
class PostInsertsPlayerWaveform : public QWidget {
    Q_OBJECT
public:
    PostInsertsPlayerWaveform(PostInsertsPlayerController& controller, double rulerHeight = 16,
                              double waveHeight = 60, QWidget* parent = nullptr);
    double span() const;
    // The time under a horizontal position, within the span.
    double timeAt(double x) const;
    // Where a time sits; times beyond the span at the right edge.
    double xOf(double seconds) const;
    // The grips of the loop's start and end; empty while no loop shows.
    std::pair<QRectF, QRectF> handleRects() const;
    QRectF waveBand() const;
    bool showsFocusRing() const { return showsFocusRing_; }
    // Delete, Backspace and Escape remove the loop; the arrows seek 5 s.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);
    void seekToWaveformFraction(double fraction);
    void seekBy(double seconds);
    bool removeLoopAction();
    bool seekAction(double seconds);

    // The fraction of the duration a fraction of the strip stands for.
    static double durationFraction(double waveformFraction, double span, double duration);
    // One bar per three points at most, each the largest of its peaks.
    static std::vector<QRectF> barRects(const std::vector<float>& peaks, double width, double height);
    // The playhead's line position and its cap on a strip `width` wide.
    static double playheadLineX(double x, double width);
    static QRectF playheadCap(double lineX, double width, double rulerHeight);
    // A loop region after an edge drag of `dx` points on a strip `width` wide.
    static std::pair<double, double> resizedRegion(std::pair<double, double> origin, bool startEdge, double dx,
                                                   double width, double span);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class Gesture { none, band, startEdge, endEdge };
    void changed(double x);
    void placeAccessibleParts();
    void nudgeEdge(bool startEdge, double step);

    PostInsertsPlayerController& controller_;
    double rulerHeight_;
    double waveHeight_;
    Gesture gesture_ = Gesture::none;
    std::optional<double> pressX_;
    bool isSelecting_ = false;
    std::optional<std::pair<double, double>> resizeOrigin_;
    bool didResize_ = false;
    bool showsFocusRing_ = false;
    QWidget* bandElement_ = nullptr;
    QWidget* startElement_ = nullptr;
    QWidget* endElement_ = nullptr;
};

// What the gain-reduction meter shows: hidden until the limiter reduces,
// hidden again after a long stretch of playback without reduction.
struct PostInsertsPlayerMeterGRVisibility {
    std::optional<PostInsertsPlayerOutputIdentity> outputIdentity;
    bool isVisible = false;
    double idlePlaybackSeconds = 0;
    // Another output starts hidden; true when it was another.
    bool adopt(const std::optional<PostInsertsPlayerOutputIdentity>& identity);
};

// The highest sample peak of one output since the user last reset it.
struct PostInsertsPlayerMeterPeakMemory {
    std::optional<PostInsertsPlayerOutputIdentity> outputIdentity;
    float maximum = 0;  // linear; 0 holds nothing
    void adopt(const std::optional<PostInsertsPlayerOutputIdentity>& identity);
    void absorb(const PostInsertsPlayerMeterSnapshot& snapshot);
};

// dB with one fractional digit in the user's locale and a true minus sign;
// "−∞" at or below the meters' floor.
QString playerDecibelText(double db);

// Peak and RMS bars per side with holds, the held sample peak, and the
// limiter's gain reduction while it reduces.
class PostInsertsPlayerMetersView : public QWidget {
    Q_OBJECT
public:
    static constexpr double samplingInterval = 1.0 / 30.0;
    static constexpr double idleHideSeconds = 210;

    explicit PostInsertsPlayerMetersView(PostInsertsPlayerController& controller, QWidget* parent = nullptr);
    const PostInsertsPlayerMeterBallistics& levels() const { return levels_; }
    const PostInsertsPlayerMeterGRVisibility& reductionVisibility() const { return reductionVisibility_; }
    bool showsGainReduction() const;
    float effectiveHeldPeak() const;
    bool isSampling() const;
    double gainReductionWidth() const;
    QRectF outputMeterRect() const;
    QAbstractButton* heldPeakReadout() const { return readout_; }
    QString heldPeakText() const;
    QString outputAccessibilityValue() const;
    QString gainReductionAccessibilityValue() const;

    void applySnapshot(const PostInsertsPlayerMeterSnapshot& snapshot, double elapsed);
    void hideGainReduction();
    void resetHeldPeak();
    void setReduceMotion(bool on) { reduceMotion_ = on; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct SamplingID {
        const void* meter = nullptr;
        bool playing = false;
        std::optional<PostInsertsPlayerOutputIdentity> outputIdentity;
        bool limiterInChain = false;
        friend bool operator==(const SamplingID&, const SamplingID&) = default;
    };
    SamplingID samplingID() const;
    void startSampling();
    void adoptCurrentMeter();
    void sample();
    void layoutMembers();

    PostInsertsPlayerController& controller_;
    PostInsertsPlayerMeterBallistics levels_;
    std::optional<const void*> displayedMeterID_;
    PostInsertsPlayerMeterGRVisibility reductionVisibility_;
    PostInsertsPlayerMeterPeakMemory heldPeak_;
    std::optional<SamplingID> runningID_;
    bool runPlaying_ = false;
    bool limiterSeen_ = false;
    bool reduceMotion_ = false;
    double lastUptime_ = 0;
    QTimer* timer_ = nullptr;
    QAbstractButton* readout_ = nullptr;
    // The gain-reduction meter fades in as it appears.
    QVariantAnimation* reductionFade_ = nullptr;
    double reductionOpacity_ = 1;
    QWidget* reductionElement_ = nullptr;
    QWidget* outputElement_ = nullptr;
};

// The live spectrum of what is heard, on a log frequency axis from 20 Hz to
// Nyquist and −90…+6 dB, with its peak-hold curve and sinking history.
class PostInsertsSpectrumView : public QWidget {
    Q_OBJECT
public:
    static constexpr double floorDB = -90;
    static constexpr double topDB = 6;

    explicit PostInsertsSpectrumView(PostInsertsPlayerController& controller, QWidget* parent = nullptr);
    const PostInsertsSpectrumTrail& trail() const { return trail_; }
    // The window is open and on screen.
    void setWindowVisible(bool visible);
    void setReduceMotion(bool on);
    bool isTicking() const;
    int tickInterval() const;
    bool showsUnsupported() const;
    QWidget* plot() const { return plot_; }

    // The labels that fit under `nyquist`, with their centres on a scale `width` wide.
    static std::vector<std::pair<QString, double>> scaleLabels(double nyquist, double width);
    // The height of a level on a plot `height` tall; `offset` sinks it.
    static double levelY(float level, float offset, double floor, double height);

    // Draws the plot of a frame and its trail as of `now` (host seconds).
    static void drawPlot(QPainter& painter, const QRectF& rect, const PostInsertsSpectrumFrame* frame,
                         const PostInsertsSpectrumTrail* trail, double floor, double now, const QWidget* look);

private:
    void tick();
    void refresh();

    PostInsertsPlayerController& controller_;
    PostInsertsSpectrumTrail trail_;
    int historyRevision_ = 0;
    bool reduceMotion_ = false;
    bool windowVisible_ = true;
    bool fedOnce_ = false;
    QTimer* timer_ = nullptr;
    QWidget* plot_ = nullptr;
    QWidget* scale_ = nullptr;
    QLabel* unsupported_ = nullptr;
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
    QAbstractButton* transportButton() const { return transport_; }
    QAbstractButton* loopToggle() const { return loop_; }
    QCheckBox* bypassBox() const { return bypass_; }
    QLabel* timeReadout() const { return time_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* statusLine() const { return status_; }
    QLabel* waveformStatus() const { return waveformStatus_; }
    QPushButton* statusAction() const { return statusAction_; }
    QComboBox* monitorPicker() const { return monitor_; }
    QWidget* blindPlaceholder() const { return blind_; }
    QWidget* metersAndSpectrum() const { return meters_; }
    PostInsertsPlayerWaveform* waveform() const { return waveform_; }
    PostInsertsPlayerMetersView* metersView() const { return metersView_; }
    PostInsertsSpectrumView* spectrumView() const { return spectrum_; }
    bool showsStaleNotice() const;
    bool showsMonitorPicker() const;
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

    void syncSpectrumVisibility();

    QLabel* title_ = nullptr;
    PostInsertsPlayerWaveform* waveform_ = nullptr;
    QLabel* waveformStatus_ = nullptr;
    QAbstractButton* transport_ = nullptr;
    QAbstractButton* loop_ = nullptr;
    PostInsertsPlayerMetersView* metersView_ = nullptr;
    PostInsertsSpectrumView* spectrum_ = nullptr;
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
