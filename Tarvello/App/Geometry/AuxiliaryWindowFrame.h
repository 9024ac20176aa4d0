#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QMargins>
#include <QtCore/QMarginsF>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>

#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"

class QEvent;
class QWidget;

namespace tarvello {

// The rules of where an auxiliary window goes, in screen coordinates with the
// origin at the top left (y grows downwards): "keeping the top edge" keeps y.
namespace AuxiliaryWindowPlacement {

inline constexpr double partnerGap = 8;
inline constexpr double screenInset = 16;
inline constexpr double minimumSavedSide = 100;

struct ScreenArea {
    QRectF frame;
    QRectF visible;  // without panels and docks
};

// "{{x, y}, {w, h}}". A saved frame counts only when all four are finite and
// both sides are at least 100 points; anything else gives nothing.
std::optional<QRectF> parseSavedFrame(const std::string& text);
std::string savedFrameString(const QRectF& frame);

struct Partner {
    QRectF frame;
    std::optional<QRectF> screenVisible;  // none when the partner is on no screen
};

// The saved frame when valid, else the standard content size plus chrome
// keeping the base's top-left corner, beside the partner when it fits, and
// never below the minimum content height.
QRectF placementTarget(const QRectF& base, QSizeF chrome, const std::string& saved, QSizeF standardContentSize,
                       const std::optional<Partner>& partner, std::optional<double> minimumContentHeight);

struct Fitted {
    QRectF frame;
    QRectF usableArea;
};

// Fits a target into the screen it overlaps most (else the preferred one, else
// the main one): sizes within the limits, then within the visible area inset
// by 16 points, the screen winning over the minimum size.
std::optional<Fitted> fittedFrame(const QRectF& target, QSizeF minimumSize, QSizeF maximumSize,
                                  const std::vector<ScreenArea>& screens, std::optional<std::size_t> preferredScreen,
                                  std::optional<std::size_t> mainScreen, std::optional<double> visibleHeightCap);

// The screens of the application now, in the system's order.
std::vector<ScreenArea> currentScreens();

struct DefaultPlacementRequest {
    QSizeF standardContentSize;
    std::string savedFrame;
    QSizeF minimumContentSize;
    bool fixedSize = false;
    std::optional<double> maximumContentHeight;
    std::optional<Partner> partner;
    QMarginsF chrome;  // the frame around the content
};

// Where a window opens before its own frame takes over: the saved frame, else
// centred in the main screen's visible area (or beside its partner), fitted.
QRectF defaultPlacement(const DefaultPlacementRequest& request, const std::vector<ScreenArea>& screens);

}  // namespace AuxiliaryWindowPlacement

// Keeps an auxiliary window where the user left it: places it when it opens
// (saved frame, else beside its partner, else the standard size), keeps it
// transparent until two layout passes agree, refits it when screens change and
// saves its frame when the user moves or resizes it.
class AuxiliaryWindowFrame : public QObject {
public:
    struct Configuration {
        std::function<std::string()> savedFrame;        // the saved frame string now
        std::function<void(const std::string&)> save;   // stores a new frame string
        QSizeF standardContentSize;
        std::optional<QString> partnerSceneID;
        std::optional<double> minimumContentHeight;
        std::function<void(QSizeF)> reportAvailableContentSize;
        std::optional<double> visibleHeightOverride;
    };

    explicit AuxiliaryWindowFrame(Configuration configuration, QObject* parent = nullptr);
    ~AuxiliaryWindowFrame() override;

    // Takes the window over (before it is shown); nullptr leaves it.
    void attach(QWidget* window);
    void configure(Configuration configuration);
    void tearDown();

    bool isPreparing() const { return static_cast<bool>(preparingWindow_); }
    bool isPlaced() const { return placed_; }
    QString lastSaved() const { return QString::fromStdString(saved_); }

    // The marker that a window has found its place; later attachments only refit it.
    static bool carriesPlacedMarker(const QWidget* window);

    // A frame kept with the window, its saved frame in the standard settings
    // under `key`; made before the window is first shown.
    static AuxiliaryWindowFrame* remember(QWidget* window, const char* key, QSizeF standardContentSize,
                                          std::optional<QString> partnerSceneID = std::nullopt,
                                          std::function<void(QSizeF)> reportAvailableContentSize = {});

    // The user-defaults key of each auxiliary window's frame.
    static constexpr const char* insertFrameKey = "inserts.simple.windowFrame";
    static constexpr const char* playerFrameKey = "postInsertsPlayer.windowFrame";
    static constexpr const char* nameShiftFrameKey = "nameShift.windowFrame";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Snapshot {
        QRectF frame;
        QRectF content;
        QSizeF minimum;
        QSizeF maximum;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    void applyScheduledUpdate();
    void reconcileFrame();
    void saveFrameIfPlaced();
    void scheduleUpdate();
    QRectF targetFor(QWidget* window, const QRectF& base) const;
    std::optional<AuxiliaryWindowPlacement::Fitted> fit(QWidget* window, const QRectF& target) const;
    Snapshot snapshot(QWidget* window) const;

    Configuration configuration_;
    std::string saved_;
    QPointer<QWidget> window_;
    std::vector<QMetaObject::Connection> observers_;
    MainRunLoopCommitScheduler update_{MainRunLoopCommitScheduler::Activity::beforeWaiting};
    bool placed_ = false;
    bool adjusting_ = false;
    // The decoration the last fit counted with; a new one (the window manager
    // framed the window later) fits again.
    QSizeF fittedChrome_;
    QPointer<QWidget> preparingWindow_;
    double presentationAlpha_ = 1.0;
    std::optional<QRectF> initialTarget_;
    std::optional<Snapshot> preparedGeometry_;
};

// The decoration around a top-level window: its own once the window system
// has reported it, else the last decoration seen on a framed window of this
// program. Until the window manager has framed a new window its frame equals
// its content, and a fit made then leaves the title bar and border off the
// screen. None for popups, tool tips and frameless windows.
QMargins expectedFrameMargins(const QWidget* window);

// An X11 window manager frames a window before it maps it, and a frame that
// keeps the client where it stood (static gravity) moves and resizes nothing:
// the window's exposure is then the only sign that its decoration is known.
// `filter` watches `window`'s native window as soon as there is one; true for
// the events after which the decoration may have changed without a move.
bool mayRevealNewDecoration(QWidget* window, QObject* filter, QObject* watched, const QEvent* event);
void stopWatchingDecoration(QWidget* window, QObject* filter);

// The window's frame including the decoration (expected until it is known), and setting it.
QRectF windowFrame(const QWidget* window);
void setWindowFrame(QWidget* window, const QRectF& frame);

}  // namespace tarvello
