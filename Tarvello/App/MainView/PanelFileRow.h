#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/MatchHighlightedNameText.h"
#include "Tarvello/App/MainView/TruncatedNameText.h"
#include "Tarvello/Matching/MatchNameEvidence.h"

class QMenu;
class QVariantAnimation;

namespace tarvello {

class FileTooltip;

// What the menu of an inspector row offers, in order.
struct InspectorRowMenuItem {
    enum class Kind { button, separator };
    enum class Command { none, reveal, remove };
    Kind kind = Kind::button;
    std::string titleKey;
    Command command = Command::none;
    friend bool operator==(const InspectorRowMenuItem&, const InspectorRowMenuItem&) = default;
};
std::vector<InspectorRowMenuItem> inspectorRowMenuItems(bool revealable, bool removable);
// No working output, audio-list work file, item of the temporary namespace or
// of the stem separation workspace.
bool isRevealableInFinder(const std::filesystem::path& url);
// The menu for a file; empty when it offers nothing. Opened with popup().
QMenu* makeInspectorRowMenu(QWidget* owner, const std::filesystem::path& url, const std::function<void()>& onRemove);
// The last path component as drawn: bytes that are not UTF-8 show as U+FFFD.
QString shownFileName(const std::filesystem::path& url);

// How far a row's hover fill has come in, moved by the design system's hover
// spring (at once when the desktop asks for less motion).
class RowHoverSpring {
public:
    explicit RowHoverSpring(QWidget* owner) : owner_(owner) {}
    ~RowHoverSpring();
    RowHoverSpring(const RowHoverSpring&) = delete;
    RowHoverSpring& operator=(const RowHoverSpring&) = delete;
    void setHovering(bool hovering);
    double progress() const { return progress_; }

private:
    QWidget* owner_;
    QPointer<QVariantAnimation> animation_;
    double progress_ = 0;
};

// One file of an inspector list by its name, highlighted where matching
// found its parts; reveal and removal in its menu. The row changes no data:
// removal is the section's action.
class PanelFileRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 8;
    static constexpr int minimumHeight = 28;
    static constexpr double cornerRadius = 6;

    struct Fields {
        std::filesystem::path url;
        std::optional<std::vector<MatchHighlightSpan>> highlightSpans;
        bool emphasized = false;
        std::function<void()> onRemove;  // empty: no removal
    };
    PanelFileRow(Fields fields, QWidget* parent);

    const Fields& fields() const { return fields_; }
    bool isHovering() const { return isHovering_; }
    double hoverProgress() const { return hover_.progress(); }
    bool isHighlighted() const { return highlighted_.has_value(); }
    QFont nameFont() const;
    double nameWidth() const;
    // The name drawn at the current width, and its tooltip (none when whole).
    QString shownName() const;
    std::optional<QString> nameTooltip() const;
    std::vector<InspectorRowMenuItem> menuItems() const;
    QMenu* makeContextMenu();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuildName();

    Fields fields_;
    std::optional<MatchHighlightedNameText> highlighted_;
    TruncatedNameText plain_;
    bool isHovering_ = false;
    RowHoverSpring hover_{this};
    FileTooltip* tooltip_ = nullptr;
};

}  // namespace tarvello
