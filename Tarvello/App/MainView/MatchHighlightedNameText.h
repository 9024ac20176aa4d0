#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtGui/QTextLayout>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/Matching/MatchNameLayout.h"

class QPainter;

namespace tarvello {

// The inspector's caption fonts (both caption styles are 10 points), from
// the widget's own face.
QFont inspectorCaptionFont(const QFont& base, bool semibold = false);

// The tint behind a highlighted stretch of a name.
QColor matchHighlightBackground(MatchHighlightKind kind, std::optional<Appearance> appearance);

// A file name on one line with its matched parts tinted. Where the line is
// too narrow it shows the first shortened rendering that fits, and past the
// last one the whole name elided in the middle. Built once per name and
// font; the ladder and its widths are kept.
class MatchHighlightedNameText {
public:
    MatchHighlightedNameText(std::string name, std::vector<MatchHighlightSpan> spans, QFont font);

    const std::string& name() const { return name_; }
    const std::vector<MatchHighlightSpan>& spans() const { return spans_; }
    const QFont& font() const { return font_; }

    const std::vector<MatchNameLayout::Layout>& ladder() const { return ladder_; }
    // Width of each rendering, in ladder order.
    const std::vector<double>& widths() const { return widths_; }
    double idealWidth() const { return widths_.front(); }

    // The ladder index shown at this width; none means the elided fallback.
    std::optional<std::size_t> step(double width) const;
    // The text drawn at this width.
    QString shown(double width) const;
    // The whole name on every shortened form; none on the full one.
    std::optional<QString> tooltip(double width) const;
    QString accessibilityLabel() const { return QString::fromStdString(MatchNameLayout::shownName(name_)); }

    // The text and its formats at this width, as they are painted.
    struct Rendering {
        QString text;
        QList<QTextLayout::FormatRange> formats;
    };
    Rendering rendering(double width, std::optional<Appearance> appearance) const;
    void paint(QPainter& painter, const QRectF& rect, const QColor& ink, std::optional<Appearance> appearance) const;

private:
    Rendering fallback(double width, std::optional<Appearance> appearance) const;

    std::string name_;
    std::vector<MatchHighlightSpan> spans_;
    QFont font_;
    std::vector<MatchNameLayout::Layout> ladder_;
    std::vector<double> widths_;
};

}  // namespace tarvello
