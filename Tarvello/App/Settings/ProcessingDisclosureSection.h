#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/InsertsStatusLine.h"
#include "Tarvello/Inserts/InsertsStore.h"

class QVariantAnimation;

namespace tarvello {

class AppState;
class ProcessingSettings;
class SettingsPanelView;

// The choices in one line, for the collapsed section: the parts that differ
// from keeping the originals, joined with " · ", or "processing.section.none".
std::string processingSectionSummary(const ProcessingSettings& settings, bool hotTargets,
                                     const std::optional<InsertsStatusSummary>& inserts);

// The panel's height as the section keeps it, after a reported one: usable
// reports (finite, above 1) that move it by more than half a point, rounded.
std::optional<double> updatedSettingsHeight(double current, double reported);

// The section's header: chevron, title and, while collapsed, the summary.
// Activated from the keyboard the section switches without animation.
class InlineDisclosureButton : public QAbstractButton {
public:
    InlineDisclosureButton(std::string titleKey, std::string collapseHintKey, std::string expandHintKey,
                           QWidget* parent = nullptr);

    void setExpanded(bool expanded);
    bool isExpanded() const { return expanded_; }
    void setCollapsedSummary(QString summary);
    QString collapsedSummary() const { return summary_; }
    // Whether the press being handled came from the keyboard.
    bool isKeyboardActivation() const { return keyboardActivation_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void updateAccessibility();

    std::string titleKey_;
    std::string collapseHintKey_;
    std::string expandHintKey_;
    QString summary_;
    bool expanded_ = true;
    bool keyboardActivation_ = false;
    bool keyboardFocus_ = false;
};

// The collapsible strip of the main window that holds the settings panel.
// It keeps the panel's measured height and moves the panel's frame between
// that height and nothing.
class ProcessingDisclosureSection : public QWidget {
public:
    static constexpr double initialSettingsHeight = 197;

    // The settings and the insert store come from the state; until the state
    // holds settings the section is its header alone.
    ProcessingDisclosureSection(AppState& state, InsertsStatusLine::OpenWindow openWindow, QWidget* parent = nullptr);
    ~ProcessingDisclosureSection() override;

    bool isExpanded() const { return expanded_; }
    // Animated unless `animated` is false or the desktop asks for less motion.
    void setExpanded(bool expanded, bool animated);
    // The owner keeps the flag: told of every switch made with the header.
    std::function<void(bool expanded)> expansionChanged;
    // The panel inside follows: its rows switch at once too.
    void setReduceMotion(bool reduce);

    double measuredSettingsHeight() const { return measuredHeight_; }
    // A height the panel reports (its layout's natural height).
    void reportSettingsHeight(double height);

    InlineDisclosureButton* header() const { return header_; }
    SettingsPanelView* panel() const { return panel_; }
    QWidget* panelFrame() const { return frame_; }
    QString summary() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPanel();
    void refreshSummary();
    void measurePanel();
    void setProgress(double progress);
    void place();
    int totalHeight() const;

    AppState& state_;
    InsertsStatusLine::OpenWindow openWindow_;
    InlineDisclosureButton* header_;
    QWidget* frame_;
    SettingsPanelView* panel_ = nullptr;
    std::shared_ptr<ProcessingSettings> settings_;
    std::weak_ptr<InsertsStore> insertsStore_;
    bool expanded_ = true;
    bool reduceMotion_ = false;
    double measuredHeight_ = initialSettingsHeight;
    // 1 open, 0 closed; in between while the section moves.
    double progress_ = 1;
    QPointer<QVariantAnimation> animation_;
    std::shared_ptr<void> settingsObservation_;
    std::shared_ptr<void> insertsObservation_;
    std::shared_ptr<void> hotTargetsObservation_;
};

}  // namespace tarvello
