#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/StackSumRows.h"

class QMenu;

namespace tarvello {

class AppState;
class FileTooltip;

// What the menu of an audio file assigned to a picture offers.
struct AssignedAudioMenuFacts {
    bool isSelected = false;
    bool videosSelected = false;
    std::vector<std::filesystem::path> aafTargets;
    // Every target is a stem of a prepared project.
    bool targetsAreStems = false;
    bool canReveal = true;
    bool canUnassign = false;
};

struct AssignedAudioMenuItem {
    enum class Kind { button, separator };
    enum class Command { none, aafExport, reveal, unassign };
    Kind kind = Kind::button;
    std::string titleKey;
    std::string helpKey;
    bool enabled = true;
    Command command = Command::none;
};

std::vector<AssignedAudioMenuItem> assignedAudioMenuItems(const AssignedAudioMenuFacts& facts);

// The audio file matching gave a picture, shown under the picture's tile on
// a one-row rail, with the pair's program start. Click, hover and menu; the
// host decides selection and whether the pair can still be taken apart.
class DeduzEzuruAssignedAudioRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int topInset = 2;
    static constexpr int rowHeight = topInset + static_cast<int>(MixChildVisualRow::minimumHeight);

    DeduzEzuruAssignedAudioRow(AppState& state, QWidget* parent);

    struct Row {
        std::filesystem::path audioURL;
        bool isSelected = false;
        std::optional<double> programAudioStartOffset;
        std::optional<double> frameRate;
    };
    void setRow(Row row);
    const Row& row() const { return row_; }
    void setOnTap(std::function<void(bool command, bool shift)> onTap) { onTap_ = std::move(onTap); }
    // None leaves the unassign entry away.
    void setOnUnassign(std::function<void()> onUnassign) { onUnassign_ = std::move(onUnassign); }

    bool hasOffset() const;
    bool isHovering() const { return isHovering_; }
    ProgramStartMarker marker() const;
    MixChildVisualRow visualRow(Appearance appearance) const;
    AssignedAudioMenuFacts menuFacts() const;
    QMenu* makeContextMenu();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    AppState& state_;
    Row row_;
    bool isHovering_ = false;
    std::function<void(bool, bool)> onTap_;
    std::function<void()> onUnassign_;
    FileTooltip* tooltip_ = nullptr;
};

}  // namespace tarvello
