#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>
#include <QtWidgets/QToolButton>

#include "Tarvello/Inserts/InsertComparisonMeasurement.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarvello {

class InsertsStore;
class PostInsertsPlayerController;

// Measurement texts in the user's locale with one fractional digit and the
// minus sign U+2212: "−23.0 LUFS", "+1.5 dB" (a gain always signed), "−1.0 dBTP".
QString loudnessText(double lufs);
QString gainText(double db);
QString peakText(double dbtp);
// "m:ss–m:ss", each bound at least 0, seconds rounded half to even.
QString passageText(double start, double end);

// The symbols the details button shows.
enum class InsertsMatchSymbol { info, warning };

// A symbol drawn in place of a glyph font: "info.circle" in the secondary
// colour, or the filled warning triangle in its own colours.
class InsertsMatchSymbolButton : public QToolButton {
    Q_OBJECT
public:
    explicit InsertsMatchSymbolButton(QWidget* parent = nullptr);
    void setSymbol(InsertsMatchSymbol symbol);
    InsertsMatchSymbol symbol() const { return symbol_; }
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InsertsMatchSymbol symbol_ = InsertsMatchSymbol::info;
};

// The content of the details popover: both chains' loudness and correction,
// the passage and the corrected peak, a note when out of date, the status and
// a button that measures again.
class InsertsLoudnessMatchDetails : public QWidget {
    Q_OBJECT
public:
    struct Values {
        std::optional<InsertComparisonMeasurement> result;  // always absent while blind
        bool stale = false;
        QString status;
        bool canMeasure = false;
        std::function<void()> measure;
    };

    explicit InsertsLoudnessMatchDetails(Values values, QWidget* parent = nullptr);

    const Values& values() const { return values_; }
    // The texts shown, top to bottom (grid cells left to right).
    QStringList shownTexts() const;
    QWidget* resultGrid() const { return resultGrid_; }
    QLabel* staleLabel() const { return staleLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QPushButton* measureButton() const { return measure_; }
    // The measure-again button is prominent and answers Return.
    bool measureIsDefaultAction() const { return values_.stale; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Values values_;
    QWidget* resultGrid_ = nullptr;
    QLabel* staleLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* measure_ = nullptr;
};

// The loudness match of the A/B comparison: a checkbox and a details popover
// with both chains' loudness and correction, the passage and the corrected peak.
class InsertsLoudnessMatchControl : public QWidget {
    Q_OBJECT
public:
    InsertsLoudnessMatchControl(PostInsertsPlayerController& player, std::shared_ptr<InsertsStore> store,
                                QWidget* parent = nullptr);
    ~InsertsLoudnessMatchControl() override;

    QCheckBox* checkBox() const { return check_; }
    InsertsMatchSymbolButton* detailsButton() const { return details_; }
    // The popover while it is shown.
    QFrame* detailsPopover() const { return popover_; }
    InsertsLoudnessMatchDetails* details() const { return shownDetails_; }
    // What the popover shows when drawn now.
    InsertsLoudnessMatchDetails::Values detailValues() const;
    // The lines the details show now, top to bottom.
    QStringList detailLines() const;
    void refresh();
    void toggleDetails();

private:
    void showDetails();
    void rebuildDetails();

    PostInsertsPlayerController& player_;
    std::shared_ptr<InsertsStore> store_;
    std::shared_ptr<void> storeObservation_;
    QCheckBox* check_ = nullptr;
    InsertsMatchSymbolButton* details_ = nullptr;
    QPointer<QFrame> popover_;
    QPointer<InsertsLoudnessMatchDetails> shownDetails_;
};

}  // namespace tarvello
