#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/InspectorValues.h"
#include "Tarvello/App/State/InspectorAssignmentNavigation.h"

class QScrollArea;
class QVBoxLayout;

namespace tarvello {

class AppState;
class DeduzEzuruPanel;
class InspectorPresentation;
class InspectorScrollGeometryProbe;
class PanelEmptyState;

// The mono files left out when processing started, each removable.
class MonoSkippedSection : public QWidget {
    Q_OBJECT
public:
    MonoSkippedSection(std::vector<std::filesystem::path> files, std::function<void(const std::filesystem::path&)> onRemove,
                       QWidget* parent);
    const std::vector<std::filesystem::path>& files() const { return files_; }

private:
    std::vector<std::filesystem::path> files_;
};

// The side panel at the trailing edge: the matching panel and the skipped
// mono files in one scroll view, or the empty state. It wires the
// inspector's state objects and hands every change of scroll geometry,
// scroll phase, state and notification to the assignment navigation. It
// stays alive while the inspector is hidden and checks `showInspector` itself.
class InspectorPanelView : public QWidget {
    Q_OBJECT
public:
    using InspectorViewport = tarvello::InspectorViewport;
    static constexpr int width = 300;

    explicit InspectorPanelView(AppState& state, QWidget* parent = nullptr);
    ~InspectorPanelView() override;

    InspectorPresentation& presentation() const { return *presentation_; }
    InspectorAssignmentNavigation& assignmentNavigation() { return navigation_; }
    std::vector<InspectorScrollTarget> scrollTargets() const;
    bool isRevealActive() const;
    // Moved into the window's view: `showInspector`. Out of it the panel takes
    // no part in accessibility.
    bool isInView() const;

    DeduzEzuruPanel* matchingPanel() const { return panel_; }
    MonoSkippedSection* monoSection() const { return mono_; }
    PanelEmptyState* emptyState() const { return empty_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* content() const { return content_; }
    // Programmatic scrolls the navigation asked for, counted for tests and traces.
    std::uint64_t programmaticScrollCount() const { return programmaticScrolls_; }

    InspectorAssignmentNavigation::Inputs navigationInputs() const;

    // The workspace motion policy over the whole panel: hovers ease only while
    // motion is not reduced; reveals and disclosures never animate at all.
    void setReduceMotion(bool reduce);
    bool reducesMotion() const { return reduceMotion_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void stateChanged(const QString& name);
    void presentationChanged();
    void replacePresentation();
    void updateContent(bool resultChanged);
    void refreshScrollTargets();
    void refreshRevealActive();
    void measureViewport();
    void applyScroll(const InspectorAssignmentNavigation::ScrollPosition& position);

    AppState& state_;
    InspectorAssignmentNavigation navigation_;
    std::unique_ptr<InspectorPresentation> presentation_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentColumn_ = nullptr;
    InspectorScrollGeometryProbe* probe_ = nullptr;
    DeduzEzuruPanel* panel_ = nullptr;
    MonoSkippedSection* mono_ = nullptr;
    PanelEmptyState* empty_ = nullptr;
    std::vector<InspectorScrollTarget> scrollTargets_;
    std::optional<InspectorViewport> viewport_;
    bool revealActive_ = false;
    bool working_ = false;
    bool resultHanded_ = false;  // the panel holds the result, not none
    bool applyingScroll_ = false;
    std::uint64_t programmaticScrolls_ = 0;
    bool reduceMotion_ = false;
};

}  // namespace tarvello
