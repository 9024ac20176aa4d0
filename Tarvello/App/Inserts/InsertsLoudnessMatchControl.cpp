#include "Tarvello/App/Inserts/InsertsLoudnessMatchControl.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QtCore/QLocale>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {

QString matchSignedNumber(double value, bool alwaysSigned) {
    QString shown = QLocale().toString(value, 'f', 1);
    if (alwaysSigned && !shown.startsWith('-')) shown.prepend('+');
    return shown.replace('-', QChar(0x2212));
}

QString matchClock(double seconds) {
    const auto whole = static_cast<long long>(std::nearbyint(std::max(0.0, seconds)));
    return QString("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

// Out of date, and no new measurement is pending or running.
bool matchIsStale(PostInsertsPlayerController& player) {
    return player.loudnessMatchStale() && !player.isLoudnessMatchUpdating();
}

// The filled warning triangle in its own colours, with its exclamation mark.
void paintMatchWarning(QPainter& painter, const QRectF& box) {
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top() + box.height() * 0.08);
    triangle.lineTo(box.right() - box.width() * 0.04, box.bottom() - box.height() * 0.1);
    triangle.lineTo(box.left() + box.width() * 0.04, box.bottom() - box.height() * 0.1);
    triangle.closeSubpath();
    painter.fillPath(triangle, QColor(0xF5, 0xB3, 0x00));
    painter.setPen(QPen(Qt::black, box.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
    const double x = box.center().x();
    painter.drawLine(QPointF(x, box.top() + box.height() * 0.38), QPointF(x, box.top() + box.height() * 0.62));
    painter.drawPoint(QPointF(x, box.top() + box.height() * 0.76));
}

QLabel* matchDetailText(const QString& text, InsertsTextStyle style, const PaletteColor& ink,
                        QFont::Weight weight = QFont::Normal) {
    return new InsertsInkLabel(text, style, ink, 1, weight);
}

// The stale note: the warning triangle before the wrapping text.
class MatchStaleNote : public QLabel {
public:
    MatchStaleNote() : QLabel(uiText("inserts.compare.stale")) {
        setObjectName("inserts.compare.stale");
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setFont(insertsTextFont(font(), InsertsTextStyle::caption));
        setIndent(0);
        setContentsMargins(16, 0, 0, 0);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int size = fontMetrics().height();
        paintMatchWarning(painter, QRectF(0, 0, std::min(size, 12), std::min(size, 12)));
    }
};

}  // namespace

QString loudnessText(double lufs) { return matchSignedNumber(lufs, false) + " LUFS"; }
QString gainText(double db) {
    // A gain that rounds to zero reads +0.0, never −0.0.
    if (std::abs(db) < 0.05) db = 0;
    return matchSignedNumber(db, true) + " dB";
}
QString peakText(double dbtp) { return matchSignedNumber(dbtp, false) + " dBTP"; }
QString passageText(double start, double end) { return matchClock(start) + QChar(0x2013) + matchClock(end); }

InsertsMatchSymbolButton::InsertsMatchSymbolButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setMinimumSize(24, 24);
    setCursor(Qt::ArrowCursor);
}

void InsertsMatchSymbolButton::setSymbol(InsertsMatchSymbol symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}

void InsertsMatchSymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn at the trailing edge of its frame.
    const double size = 14;
    const QRectF box(width() - size - 5, (height() - size) / 2, size, size);
    if (isDown()) painter.setOpacity(0.6);
    if (symbol_ == InsertsMatchSymbol::warning) {
        paintMatchWarning(painter, box);
        return;
    }
    const QColor ink = resolve(DesignSystem::secondaryInk(), this);
    painter.setPen(QPen(ink, 1.2));
    painter.drawEllipse(box.adjusted(0.6, 0.6, -0.6, -0.6));
    painter.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
    const double x = box.center().x();
    painter.drawLine(QPointF(x, box.top() + size * 0.45), QPointF(x, box.top() + size * 0.74));
    painter.drawPoint(QPointF(x, box.top() + size * 0.28));
}

InsertsLoudnessMatchDetails::InsertsLoudnessMatchDetails(Values values, QWidget* parent)
    : QWidget(parent), values_(std::move(values)) {
    setObjectName("inserts.compare.matchDetailsContent");
    setFixedWidth(304);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(matchDetailText(uiText("inserts.compare.matchDetails"), InsertsTextStyle::headline, DesignSystem::ink()));
    QLabel* scope = matchDetailText(uiText("inserts.compare.matchScope"), InsertsTextStyle::caption,
                               DesignSystem::secondaryInk());
    scope->setWordWrap(true);
    header->addWidget(scope);
    stack->addLayout(header);

    if (const auto& result = values_.result) {
        // A stale measurement stays readable, greyed.
        const PaletteColor& ink = values_.stale ? DesignSystem::secondaryInk() : DesignSystem::ink();
        auto* box = new QGroupBox;
        box->setObjectName("inserts.compare.matchResult");
        auto* grid = new QGridLayout(box);
        grid->setHorizontalSpacing(16);
        grid->setVerticalSpacing(8);
        auto* corner = new QWidget;
        corner->setFixedSize(16, 1);
        grid->addWidget(corner, 0, 0, Qt::AlignLeading);
        const char* headings[] = {"inserts.compare.matchLoudness", "inserts.compare.correction"};
        for (int column = 1; column <= 2; ++column) {
            QLabel* heading =
                matchDetailText(uiText(headings[column - 1]), InsertsTextStyle::caption, DesignSystem::secondaryInk());
            heading->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
            grid->addWidget(heading, 0, column);
        }
        const struct {
            const char* label;
            double lufs, gain;
        } chains[] = {{"A", result->aLUFS, result->aGainDB}, {"B", result->bLUFS, result->bGainDB}};
        for (int row = 1; row <= 2; ++row) {
            const auto& chain = chains[row - 1];
            grid->addWidget(matchDetailText(chain.label, InsertsTextStyle::caption, ink, QFont::DemiBold), row, 0);
            const QString cells[] = {loudnessText(chain.lufs), gainText(chain.gain)};
            for (int column = 1; column <= 2; ++column) {
                QLabel* cell = matchDetailText(cells[column - 1], InsertsTextStyle::caption, ink);
                cell->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
                grid->addWidget(cell, row, column);
            }
        }
        grid->setColumnStretch(1, 1);
        grid->setColumnStretch(2, 1);
        stack->addWidget(box);
        resultGrid_ = box;

        auto* facts = new QGridLayout;
        facts->setHorizontalSpacing(16);
        facts->setVerticalSpacing(4);
        const std::pair<const char*, QString> rows[] = {
            {"inserts.compare.passage", passageText(result->start, result->end)},
            {"inserts.compare.correctedPeak", peakText(result->peakAfterCorrection)}};
        for (int row = 0; row < 2; ++row) {
            QLabel* label =
                matchDetailText(uiText(rows[row].first), InsertsTextStyle::caption, DesignSystem::secondaryInk());
            facts->addWidget(label, row, 0, Qt::AlignLeading);
            QLabel* value = matchDetailText(rows[row].second, InsertsTextStyle::caption, DesignSystem::secondaryInk());
            value->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
            facts->addWidget(value, row, 1);
        }
        facts->setColumnStretch(1, 1);
        stack->addLayout(facts);
    }

    if (values_.stale) {
        staleLabel_ = new MatchStaleNote;
        stack->addWidget(staleLabel_);
    }

    // The status says nothing the lines above do not already say.
    const QString measured = uiText("inserts.compare.measured");
    const QString staleText = uiText("inserts.compare.stale");
    if (!values_.status.isEmpty() && values_.status != measured && !(values_.stale && values_.status == staleText)) {
        statusLabel_ = matchDetailText(values_.status, InsertsTextStyle::caption, DesignSystem::secondaryInk());
        statusLabel_->setObjectName("inserts.compare.matchStatus");
        statusLabel_->setWordWrap(true);
        stack->addWidget(statusLabel_);
    }

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    stack->addWidget(divider);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    if (values_.stale) {
        ButtonStyleOptions prominent;
        prominent.kind = ButtonStyleKind::primary;
        measure_ = new StyledButton(uiText("inserts.compare.measureAgain"), prominent);
        measure_->setDefault(true);
    } else {
        measure_ = new QPushButton(uiText("inserts.compare.measureAgain"));
        QFont small = measure_->font();
        small.setPixelSize(11);
        measure_->setFont(small);
    }
    measure_->setObjectName("inserts.compare.measureAgain");
    measure_->setEnabled(values_.canMeasure);
    connect(measure_, &QPushButton::clicked, this, [this] {
        if (values_.measure) values_.measure();
    });
    actions->addWidget(measure_);
    stack->addLayout(actions);
}

QStringList InsertsLoudnessMatchDetails::shownTexts() const {
    QStringList texts;
    for (const QLabel* label : findChildren<QLabel*>()) texts << label->text();
    return texts;
}

void InsertsLoudnessMatchDetails::keyPressEvent(QKeyEvent* event) {
    // Out of date, measuring again is the default action.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && values_.stale && measure_->isEnabled()) {
        measure_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

InsertsLoudnessMatchControl::InsertsLoudnessMatchControl(PostInsertsPlayerController& player,
                                                         std::shared_ptr<InsertsStore> store, QWidget* parent)
    : QWidget(parent), player_(player), store_(std::move(store)) {
    setObjectName("inserts.compare.match");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    check_ = new QCheckBox(uiText("inserts.compare.match"));
    check_->setObjectName("inserts.compare.matchToggle");
    QFont small = check_->font();
    small.setPixelSize(11);
    check_->setFont(small);
    check_->setToolTip(uiText("inserts.compare.matchHelp"));
    connect(check_, &QCheckBox::clicked, this, [this](bool on) {
        player_.setLoudnessMatchEnabled(on);
        refresh();
    });
    details_ = new InsertsMatchSymbolButton;
    details_->setObjectName("inserts.compare.matchDetails");
    details_->setAccessibleName(uiText("inserts.compare.matchDetails.a11y"));
    connect(details_, &QToolButton::clicked, this, [this] { toggleDetails(); });
    row->addWidget(check_, 0, Qt::AlignVCenter);
    row->addWidget(details_, 0, Qt::AlignVCenter);
    connect(&player_, &PostInsertsPlayerController::propertyChanged, this, [this] { refresh(); });
    if (store_) {
        QPointer<InsertsLoudnessMatchControl> self(this);
        storeObservation_ = store_->observe([self] {
            if (self) self->refresh();
        });
    }
    refresh();
}

InsertsLoudnessMatchControl::~InsertsLoudnessMatchControl() { storeObservation_.reset(); }

void InsertsLoudnessMatchControl::refresh() {
    check_->setChecked(player_.loudnessMatchEnabled() || player_.isMatching());
    check_->setEnabled(player_.isComparisonReady() || player_.isMatching());
    const bool stale = matchIsStale(player_);
    details_->setSymbol(stale && player_.loudnessMatchEnabled() ? InsertsMatchSymbol::warning : InsertsMatchSymbol::info);
    details_->setToolTip(uiText(stale ? "inserts.compare.stale" : "inserts.compare.matchHelp"));
    details_->setAccessibleDescription(stale ? uiText("inserts.compare.stale") : QString());
    if (popover_ && popover_->isVisible()) rebuildDetails();
}

InsertsLoudnessMatchDetails::Values InsertsLoudnessMatchControl::detailValues() const {
    InsertsLoudnessMatchDetails::Values values;
    if (!(store_ && store_->isBlind)) values.result = player_.matchResult();
    values.stale = matchIsStale(player_);
    values.status = QString::fromStdString(player_.matchStatus());
    values.canMeasure = !player_.isMatching() && player_.isComparisonReady();
    QPointer<PostInsertsPlayerController> player(&player_);
    values.measure = [player] {
        if (player) player->measureLoudnessMatch(false);
    };
    return values;
}

QStringList InsertsLoudnessMatchControl::detailLines() const {
    const auto values = detailValues();
    QStringList lines{uiText("inserts.compare.matchDetails"), uiText("inserts.compare.matchScope")};
    if (const auto& result = values.result) {
        lines << uiText("inserts.compare.matchLoudness") + " · " + uiText("inserts.compare.correction");
        lines << "A  " + loudnessText(result->aLUFS) + "  " + gainText(result->aGainDB);
        lines << "B  " + loudnessText(result->bLUFS) + "  " + gainText(result->bGainDB);
        lines << uiText("inserts.compare.passage") + "  " + passageText(result->start, result->end);
        lines << uiText("inserts.compare.correctedPeak") + "  " + peakText(result->peakAfterCorrection);
    }
    if (values.stale) lines << "⚠ " + uiText("inserts.compare.stale");
    if (!values.status.isEmpty() && values.status != uiText("inserts.compare.measured") &&
        !(values.stale && values.status == uiText("inserts.compare.stale")))
        lines << values.status;
    return lines;
}

void InsertsLoudnessMatchControl::toggleDetails() {
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    showDetails();
}

namespace {

// Whether two sets of values draw the same popover.
bool sameMatchDetails(const InsertsLoudnessMatchDetails::Values& x, const InsertsLoudnessMatchDetails::Values& y) {
    auto shown = [](const std::optional<InsertComparisonMeasurement>& m) {
        return m ? std::optional(std::array<double, 7>{m->aLUFS, m->bLUFS, m->aGainDB, m->bGainDB,
                                                       m->peakAfterCorrection, m->start, m->end})
                 : std::nullopt;
    };
    return shown(x.result) == shown(y.result) && x.stale == y.stale && x.status == y.status &&
           x.canMeasure == y.canMeasure;
}

}  // namespace

void InsertsLoudnessMatchControl::rebuildDetails() {
    if (!popover_) return;
    auto values = detailValues();
    // The player reports many changes (the play position among them); only a
    // change of what the popover shows builds it again.
    if (shownDetails_ && sameMatchDetails(shownDetails_->values(), values)) return;
    if (shownDetails_) {
        popover_->layout()->removeWidget(shownDetails_);
        shownDetails_->hide();
        shownDetails_->deleteLater();
    }
    auto* fresh = new InsertsLoudnessMatchDetails(std::move(values), popover_);
    popover_->layout()->addWidget(fresh);
    shownDetails_ = fresh;
    fresh->setFocus();
    popover_->adjustSize();
}

void InsertsLoudnessMatchControl::showDetails() {
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName("inserts.compare.matchDetailsPopup");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    // The click that closes it must not reach the details button and open it again.
    popup->setAttribute(Qt::WA_NoMouseReplay);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* holder = new QVBoxLayout(popup);
    holder->setContentsMargins(0, 0, 0, 0);
    popover_ = popup;
    rebuildDetails();
    popup->move(details_->mapToGlobal(QPoint(details_->width() / 2 - popup->width() / 2, details_->height())));
    popup->show();
}

}  // namespace tarvello
