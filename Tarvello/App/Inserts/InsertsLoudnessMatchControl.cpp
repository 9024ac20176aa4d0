#include "Tarvello/App/Inserts/InsertsLoudnessMatchControl.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <cmath>

#include <QtCore/QLocale>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {


QString signedNumber(double value, bool alwaysSigned) {
    QString shown = QLocale().toString(value, 'f', 1);
    if (alwaysSigned && !shown.startsWith('-')) shown.prepend('+');
    return shown.replace('-', QChar(0x2212));
}

QString clock(double seconds) {
    const auto whole = static_cast<long long>(std::nearbyint(std::max(0.0, seconds)));
    return QString("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

bool isStale(PostInsertsPlayerController& player) {
    return player.loudnessMatchStale() && !player.isLoudnessMatchUpdating();
}

}  // namespace

QString loudnessText(double lufs) { return signedNumber(lufs, false) + " LUFS"; }
QString gainText(double db) {
    // A gain that rounds to zero reads +0.0, never −0.0.
    if (std::abs(db) < 0.05) db = 0;
    return signedNumber(db, true) + " dB";
}
QString peakText(double dbtp) { return signedNumber(dbtp, false) + " dBTP"; }
QString passageText(double start, double end) { return clock(start) + QChar(0x2013) + clock(end); }

InsertsLoudnessMatchControl::InsertsLoudnessMatchControl(PostInsertsPlayerController& player,
                                                         std::shared_ptr<InsertsStore> store, QWidget* parent)
    : QWidget(parent), player_(player), store_(std::move(store)) {
    setObjectName("inserts.compare.match");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    check_ = new QCheckBox(uiText("inserts.compare.match"));
    check_->setToolTip(uiText("inserts.compare.matchHelp"));
    connect(check_, &QCheckBox::clicked, this, [this](bool on) {
        player_.setLoudnessMatchEnabled(on);
        refresh();
    });
    details_ = new QToolButton;
    details_->setObjectName("inserts.compare.matchDetails");
    details_->setAutoRaise(true);
    details_->setMinimumSize(24, 24);
    details_->setAccessibleName(uiText("inserts.compare.matchDetails.a11y"));
    connect(details_, &QToolButton::clicked, this, [this] { showDetails(); });
    row->addWidget(check_);
    row->addWidget(details_);
    connect(&player_, &PostInsertsPlayerController::propertyChanged, this, [this] { refresh(); });
    refresh();
}

void InsertsLoudnessMatchControl::refresh() {
    check_->setChecked(player_.loudnessMatchEnabled() || player_.isMatching());
    check_->setEnabled(player_.isComparisonReady() || player_.isMatching());
    const bool stale = isStale(player_);
    details_->setText(stale && player_.loudnessMatchEnabled() ? "⚠" : "i");
    details_->setToolTip(uiText(stale ? "inserts.compare.stale" : "inserts.compare.matchHelp"));
    details_->setAccessibleDescription(stale ? uiText("inserts.compare.stale") : QString());
}

QStringList InsertsLoudnessMatchControl::detailLines() const {
    QStringList lines{uiText("inserts.compare.matchDetails"), uiText("inserts.compare.matchScope")};
    const bool stale = isStale(player_);
    const auto& result = player_.matchResult();
    if (result && !(store_ && store_->isBlind)) {
        lines << uiText("inserts.compare.matchLoudness") + " · " + uiText("inserts.compare.correction");
        lines << "A  " + loudnessText(result->aLUFS) + "  " + gainText(result->aGainDB);
        lines << "B  " + loudnessText(result->bLUFS) + "  " + gainText(result->bGainDB);
        lines << uiText("inserts.compare.passage") + "  " + passageText(result->start, result->end);
        lines << uiText("inserts.compare.correctedPeak") + "  " + peakText(result->peakAfterCorrection);
    }
    if (stale) lines << "⚠ " + uiText("inserts.compare.stale");
    const QString status = QString::fromStdString(player_.matchStatus());
    if (!status.isEmpty() && status != uiText("inserts.compare.measured") &&
        !(stale && status == uiText("inserts.compare.stale")))
        lines << status;
    return lines;
}

void InsertsLoudnessMatchControl::showDetails() {
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName("inserts.compare.matchDetailsPopup");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFixedWidth(304);
    auto* stack = new QVBoxLayout(popup);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    for (const QString& line : detailLines()) {
        auto* label = new QLabel(line);
        label->setWordWrap(true);
        stack->addWidget(label);
    }
    auto* measure = new QPushButton(uiText("inserts.compare.measureAgain"));
    measure->setEnabled(!player_.isMatching() && player_.isComparisonReady());
    measure->setDefault(isStale(player_));
    QPointer<PostInsertsPlayerController> player(&player_);
    connect(measure, &QPushButton::clicked, popup, [player, popup] {
        if (player) player->measureLoudnessMatch(false);
        popup->close();
    });
    stack->addWidget(measure, 0, Qt::AlignRight);
    popup->adjustSize();
    popup->move(details_->mapToGlobal(QPoint(details_->width() / 2 - popup->width() / 2, details_->height())));
    popup->show();
}

}  // namespace tarvello
