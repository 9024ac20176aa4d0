#pragma once

#include <algorithm>
#include <cstdint>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"

class QTimer;
class QVariantAnimation;

namespace tarvello {

// An outline over a drop target: a faint ring while a drag it accepts hovers,
// a short glow when it becomes ready and when a drop succeeds. Takes no
// clicks and is not read out; the owner sets the two inputs.
class LinkDropFeedback : public QWidget {
    Q_OBJECT
public:
    static constexpr int glowHoldMilliseconds = 160;

    // Covers `target` and follows its size.
    LinkDropFeedback(QWidget* target, double cornerRadius);

    void setReady(bool ready);
    // A counter the owner raises after each successful drop; 0 means none yet.
    void setSuccessToken(std::int64_t token);
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

    bool isReady() const { return isReady_; }
    std::int64_t successToken() const { return successToken_; }
    bool readyGlow() const { return ready_.on; }
    bool successGlow() const { return success_.on; }

    // Whether a change of the success counter plays a pulse.
    static bool startsSuccessPulse(std::int64_t oldToken, std::int64_t newToken) {
        return newToken > 0 && newToken != oldToken;
    }
    static double successRingRadius(double cornerRadius) { return std::max(cornerRadius - 2.5, 2.0); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Glow {
        bool on = false;
        double level = 0;  // drawn strength, follows `on` through its curve
        std::uint64_t generation = 0;
        QPointer<QVariantAnimation> animation;
    };
    void pulse(Glow& glow);
    void setGlow(Glow& glow, bool on, bool animated);

    double cornerRadius_;
    bool reduceMotion_ = false;
    bool isReady_ = false;
    std::int64_t successToken_ = 0;
    Glow ready_;
    Glow success_;
};

}  // namespace tarvello
