#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/QuickDrop/MiniDropPhase.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropControls.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropForceField.h"
#include "Tarvello/Jobs/Manager/Job.h"

class QMenu;

namespace tarvello {

class AppState;
class HoldToResetButton;
class JobManager;

// The jobs as the quick-drop display counts them.
std::vector<MiniDropRules::JobSnapshot> jobSnapshots(const std::vector<JobPtr>& jobs);

// A transparent layer over the panel: a plain press moves the window, an
// option (Alt) press runs the action. Only left presses reach it; the context
// menu, drags and drops pass to the panel below.
class OptionClickView : public QWidget {
public:
    explicit OptionClickView(QWidget* parent = nullptr);
    std::function<void()> action;
    // Starts the window's move; the system move unless a test replaces it.
    std::function<void(QWidget* window)> startWindowMove;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The quick-drop panel: takes dropped pictures and audio, hands them to the
// intake, and follows the jobs it starts until they are done.
class MiniQuickDropView : public QWidget {
    Q_OBJECT

public:
    struct Environment {
        std::function<double()> now;  // monotonic seconds
        PoeticProcessGlyph::ReferenceClock referenceTime;
        MiniQuickDropForceField::Environment forceField;
        std::function<bool()> reduceMotion;
        // Switches to the main window.
        std::function<void()> switchToMainWindow;
        static Environment system();
    };

    static constexpr int panelWidth = 344;
    static constexpr int panelHeight = 164;

    MiniQuickDropView(AppState& appState, Environment environment = Environment::system(), QWidget* parent = nullptr);
    ~MiniQuickDropView() override;

    // Recomputes the phase and the batch at `now`.
    void refreshPhase(double now);
    // Reads the state again and updates everything shown from it.
    void sync();

    // The black lead-in question while it stands over this window.
    QMessageBox* blackLeadInQuestion() const { return blackLeadInBox_; }

    const MiniDropRules::Display& display() const { return display_; }
    MiniDropPhase phase() const { return display_.phase; }
    bool isTargeted() const { return isTargeted_; }
    bool hasVideo() const;
    bool hasAnyFiles() const;
    bool canConvertOnly() const;
    QString statusText() const;
    QString accessibilitySummary() const;
    const char* forceFieldLabelKey() const;
    bool isPolling() const { return poll_.isActive(); }

    // The controls, present or not.
    QAbstractButton* convertOnlyButton() const;
    HoldToResetButton* resetButton() const;
    OptionClickView* optionClickLayer() const { return optionClick_; }
    MiniQuickDropForceField* forceField() const { return forceField_; }
    PoeticProcessGlyph* glyph() const { return glyph_; }
    BaselineLabelView* statusLabel() const { return label_; }

    // The context menu's force-field switch.
    void setForceFieldSwitch(bool on);
    QMenu* makeContextMenu();
    // The two named accessibility actions; each checks its condition first.
    void accessibilityConvertOnly();
    void accessibilityReset();
    void resetWorkspace();

    void setReduceMotion(bool reduce);
    void setIncreasedContrast(bool increased);

    // How often the still layers (glass, veil, control shade, glyph shadow,
    // border) were drawn afresh: only when their look changes, never for a
    // frame of the shimmer or the glyph.
    int stillLayerRenders() const { return stillLayerRenders_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Asks about a black lead-in over this window, where the files were dropped.
    void followBlackLeadInQuestion();
    MiniDropRules::Facts facts() const;
    void scheduleSync();
    void watchJobs();
    void updateControls();
    void setTargeted(bool targeted);
    bool showsShimmer() const;

    // What the still layers depend on.
    struct StillLook {
        bool dark = false;
        bool increasedContrast = false;
        bool isTargeted = false;
        bool hasControls = false;
        MiniDropPhase phase = MiniDropPhase::idle;
        QRgb accent = 0;
        double pixelRatio = 1;
        friend bool operator==(const StillLook&, const StillLook&) = default;
    };
    void renderStillLayers(const StillLook& look);
    double shimmerTime() const;
    void shimmerTick();

    AppState& appState_;
    Environment environment_;
    MiniDropRules::Display display_;
    std::optional<std::uint64_t> signature_;
    MiniAufmerksamkeitsWeiche weiche_;
    bool isTargeted_ = false;
    bool reduceMotion_ = false;
    bool increasedContrast_ = false;
    bool shown_ = false;
    bool syncPending_ = false;
    QTimer poll_;
    QTimer shimmer_;
    std::vector<QMetaObject::Connection> jobConnections_;
    PoeticProcessGlyph* glyph_ = nullptr;
    BaselineLabelView* label_ = nullptr;
    OptionClickView* optionClick_ = nullptr;
    MiniQuickDropForceField* forceField_ = nullptr;
    QPointer<QAbstractButton> convertButton_;
    QPointer<HoldToResetButton> resetButton_;
    QPointer<QMessageBox> blackLeadInBox_;
    // The still layers below the shimmer and above it, for `stillLook_`.
    std::optional<StillLook> stillLook_;
    QImage stillUnder_;
    QImage stillOver_;
    int stillLayerRenders_ = 0;
    // The moment of the shimmer the whole panel shows now.
    std::optional<double> paintedShimmerTime_;
};

}  // namespace tarvello
