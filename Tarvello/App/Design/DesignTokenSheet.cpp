/*
 * Paints a fixed-size grid of labelled colour samples with a row of badge capsules beneath it. One
 * table pairs each label with the function that yields its colour, and both the size calculation
 * and the painting read it, so a new entry enlarges the sheet without further edits. Colours are
 * fetched and resolved against this widget during painting, not stored. The row formula appears in
 * both sizeHint and paintEvent and has to stay the same in both, or the badges would run into the
 * grid or off the sheet.
 */
#include "Tarvello/App/Design/DesignTokenSheet.h"

#include <utility>
#include <vector>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

namespace {

using Entry = std::pair<const char*, const PaletteColor& (*)()>;

// Holds function pointers rather than colours, so building the table constructs no colour. Table
// order is painting order, left to right and then down.
const std::vector<Entry>& swatches() {
    static const std::vector<Entry> entries{
        {"surface", Palette::surface},
        {"paper", Palette::paper},
        {"paperRaised", Palette::paperRaised},
        {"panelBackground", Palette::panelBackground},
        {"ink", Palette::ink},
        {"secondaryInk", Palette::secondaryInk},
        {"accent", Palette::accent},
        {"accentInk", Palette::accentInk},
        {"accentMuted", Palette::accentMuted},
        {"strongInk", Palette::strongInk},
        {"blue", Palette::blue},
        {"green", Palette::green},
        {"violet", Palette::violet},
        {"amber", Palette::amber},
        {"rose", Palette::rose},
        {"accentFaded", Palette::accentFaded},
        {"card", Palette::card},
        {"hairline", Palette::hairline},
        {"originInk", Palette::originInk},
        {"cardFill", DesignSystem::cardFill},
        {"hairline α", DesignSystem::hairline},
        {"tertiaryInk", DesignSystem::tertiaryInk},
        {"accentWash", DesignSystem::accentWash},
        {"divider", DesignSystem::divider},
        {"quietFill", DesignSystem::quietFill},
        {"quietFillHover", DesignSystem::quietFillHover},
        {"accentFill", DesignSystem::accentFill},
        {"accentFillHover", DesignSystem::accentFillHover},
        {"tileFill", DesignSystem::tileFill},
        {"tileFillAccent", DesignSystem::tileFillAccent},
        {"stackFill", DesignSystem::stackFill},
        {"stackRail", DesignSystem::stackRail},
        {"stackFillAccent", DesignSystem::stackFillAccent},
    };
    return entries;
}

constexpr int columns = 4;
constexpr int cellWidth = 150;
constexpr int cellHeight = 46;
constexpr int margin = 16;
constexpr int titleHeight = 28;
constexpr int badgeRowHeight = 40;

}  // namespace

DesignTokenSheet::DesignTokenSheet(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

QSize DesignTokenSheet::sizeHint() const {
    // Adding columns - 1 before dividing rounds up, so a part-filled last row still gets its
    // height: 33 entries give 36 / 4 = 9 rows, and the sheet measures 632 by 514 pixels.
    const int rows = static_cast<int>((swatches().size() + columns - 1) / columns);
    return {2 * margin + columns * cellWidth, 2 * margin + titleHeight + rows * cellHeight + badgeRowHeight};
}

void DesignTokenSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), resolve(DesignSystem::surface(), this));

    QFont title = font();
    title.setPixelSize(15);
    title.setWeight(QFont::DemiBold);
    painter.setFont(title);
    painter.setPen(resolve(DesignSystem::strongInk(), this));
    painter.drawText(QRect(margin, margin, width() - 2 * margin, titleHeight), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(localized("sheet.title")));

    QFont caption = font();
    caption.setPixelSize(10);
    painter.setFont(caption);
    const int top = margin + titleHeight;
    for (std::size_t index = 0; index < swatches().size(); ++index) {
        const int column = static_cast<int>(index % columns);
        const int row = static_cast<int>(index / columns);
        // The 8 pixels taken off each side are the gap to the next cell. Index 5 is column 1, row
        // 1, so its cell starts at x = 16 + 150 = 166 and y = 44 + 46 = 90.
        const QRect cell(margin + column * cellWidth, top + row * cellHeight, cellWidth - 8, cellHeight - 8);
        QPainterPath swatch;
        swatch.addRoundedRect(QRectF(cell.left(), cell.top(), 30, 30), 6, 6);
        painter.fillPath(swatch, resolve(swatches()[index].second(), this));
        painter.setPen(QPen(resolve(DesignSystem::divider(), this), 1));
        // The painter has no brush set, so this strokes the outline and leaves the fill alone; the
        // edge keeps a sample visible when its colour is close to the surface.
        painter.drawPath(swatch);
        painter.setPen(resolve(DesignSystem::secondaryInk(), this));
        // The label starts 38 pixels in: 30 for the sample and 8 for the gap.
        painter.drawText(cell.adjusted(38, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromUtf8(swatches()[index].first));
    }

    const std::pair<const char*, const BadgeTone& (*)()> tones[] = {
        {"positive", BadgeTone::positive}, {"caution", BadgeTone::caution}, {"critical", BadgeTone::critical},
        {"neutral", BadgeTone::neutral},   {"notice", BadgeTone::notice}};
    const int rows = static_cast<int>((swatches().size() + columns - 1) / columns);
    int x = margin;
    // With nine rows this is 44 + 414 + 8 = 466, so the 20-pixel capsules end at 486, above the
    // bottom margin.
    const int y = top + rows * cellHeight + 8;
    for (const auto& [name, tone] : tones) {
        const QString label = QString::fromUtf8(name);
        // Measured in the caption font still set on the painter, plus 8 pixels of padding at
        // either end.
        const int width = painter.fontMetrics().horizontalAdvance(label) + 16;
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(x, y, width, 20), 10, 10);
        painter.fillPath(capsule, resolve(tone().background, this));
        painter.setPen(resolve(tone().foreground, this));
        painter.drawText(QRect(x, y, width, 20), Qt::AlignCenter, label);
        x += width + 10;
    }
}

}  // namespace tarvello
