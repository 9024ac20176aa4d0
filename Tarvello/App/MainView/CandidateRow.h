#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QAbstractButton>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/MatchHighlightedNameText.h"
#include "Tarvello/App/MainView/PanelFileRow.h"

class QMenu;
class QPainter;

namespace tarvello {

// The 11-point dot that marks the chosen candidate.
struct CandidateSelectionDot {
    static constexpr double side = 11;
    bool isSelected = false;
    void paint(QPainter& painter, const QPointF& topLeft, std::optional<Appearance> appearance) const;
};

// The fill of a candidate button by its pressed, selected and hover state.
struct CandidateRowStyle {
    bool isHovering = false;
    bool isSelected = false;
    // Opacity of the indigo accent; 0 is clear. `hoverProgress` eases the
    // hover share in and out.
    double fillOpacity(bool pressed, double hoverProgress) const;
    double fillOpacity(bool pressed) const { return fillOpacity(pressed, isHovering ? 1.0 : 0.0); }
    QColor fillColor(bool pressed, std::optional<Appearance> appearance, std::optional<double> hoverProgress = {}) const;
};

// The label of a candidate button: the dot where asked, the picture's
// highlighted name and the reasons that speak for it.
class CandidateRowContent {
public:
    static constexpr double horizontalPadding = 6;
    static constexpr double verticalPadding = 4;
    static constexpr double dotSpacing = 6;
    static constexpr double dotTopPadding = 2;
    static constexpr double lineSpacing = 1;

    CandidateRowContent(std::filesystem::path videoURL, std::vector<std::string> reasons,
                        std::vector<MatchHighlightSpan> nameSpans, bool showsSelectionIndicator, bool isSelected,
                        const QFont& base);

    // The reasons as one line of text, joined with " · "; empty without reasons.
    QString reasonsText() const;
    QString accessibilityLabel() const;
    const MatchHighlightedNameText& name() const { return name_; }
    bool showsSelectionIndicator() const { return showsSelectionIndicator_; }
    double idealWidth() const;
    double height(double width) const;
    // Where the name line goes within a row of this width.
    QRectF nameRect(double width) const;
    void paint(QPainter& painter, const QRectF& rect, std::optional<Appearance> appearance) const;

private:
    double textLeft() const;
    double reasonsHeight(double textWidth) const;

    std::filesystem::path videoURL_;
    std::vector<std::string> reasons_;
    bool showsSelectionIndicator_ = false;
    bool isSelected_ = false;
    QFont font_;
    MatchHighlightedNameText name_;
};

// A candidate picture as a button: the base of both candidate rows.
class CandidateRowButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 6;

    bool isHovering() const { return isHovering_; }
    double hoverProgress() const { return hover_.progress(); }
    bool isMarked() const { return marked_; }
    const std::filesystem::path& videoURL() const { return videoURL_; }
    const CandidateRowContent& content() const { return *content_; }
    CandidateRowStyle style() const { return {isHovering_, marked_}; }
    QMenu* makeContextMenu();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    CandidateRowButton(std::filesystem::path videoURL, std::vector<std::string> reasons,
                       std::vector<MatchHighlightSpan> nameSpans, bool showsDot, bool marked,
                       std::function<void()> onClick, std::function<void()> onRemove, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void nextCheckState() override {}

private:
    void rebuildContent();

    std::filesystem::path videoURL_;
    std::vector<std::string> reasons_;
    std::vector<MatchHighlightSpan> nameSpans_;
    bool showsDot_ = false;
    bool marked_ = false;
    std::function<void()> onRemove_;
    std::optional<CandidateRowContent> content_;
    bool isHovering_ = false;
    RowHoverSpring hover_{this};
};

// A candidate the user may pick, with its selection dot.
class CandidateRow : public CandidateRowButton {
    Q_OBJECT
public:
    struct Fields {
        std::filesystem::path videoURL;
        std::vector<std::string> reasons;
        std::vector<MatchHighlightSpan> nameSpans;
        bool isSelected = false;
        std::function<void()> onSelect;
        std::function<void()> onRemove;
    };
    CandidateRow(Fields fields, QWidget* parent);
};

// A candidate of the fallback list: no dot; focus in place of selection.
class FallbackCandidateRow : public CandidateRowButton {
    Q_OBJECT
public:
    struct Fields {
        std::filesystem::path videoURL;
        std::vector<std::string> reasons;
        std::vector<MatchHighlightSpan> nameSpans;
        bool isFocused = false;
        std::function<void()> onFocus;
        std::function<void()> onRemove;
    };
    FallbackCandidateRow(Fields fields, QWidget* parent);
};

}  // namespace tarvello
