#pragma once

#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QCheckBox;
class QToolButton;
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

// The loudness match of the A/B comparison: a checkbox and a details popup
// with both chains' loudness and correction, the passage and the corrected peak.
class InsertsLoudnessMatchControl : public QWidget {
    Q_OBJECT
public:
    InsertsLoudnessMatchControl(PostInsertsPlayerController& player, std::shared_ptr<InsertsStore> store,
                                QWidget* parent = nullptr);

    QCheckBox* checkBox() const { return check_; }
    QToolButton* detailsButton() const { return details_; }
    // The lines the details show now, top to bottom.
    QStringList detailLines() const;
    void refresh();

private:
    void showDetails();

    PostInsertsPlayerController& player_;
    std::shared_ptr<InsertsStore> store_;
    QCheckBox* check_ = nullptr;
    QToolButton* details_ = nullptr;
};

}  // namespace tarvello
