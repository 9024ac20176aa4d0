#pragma once

#include <map>
#include <optional>
#include <string>

#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>

#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/Inserts/InsertsConfig.h"

class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace tarvello {

class AudioUnitScanner;
class HoldToResetButton;
class InsertsBuiltInOnlyNotice;
class InsertsInkLabel;
class NativeSearchField;
struct DiscoveredAudioUnit;

// The key of the status text a manager row shows; empty for statuses shown otherwise.
const char* audioUnitManagerStatusKey(const DiscoveredAudioUnit& unit);

// The small bordered button of the manager's row actions.
struct AudioUnitManagerActionButtonStyle {
    std::optional<double> minWidth;

    struct Look {
        double labelOpacity = 0.96;
        double fillOpacity = 0.72;
        double buttonOpacity = 1;
    };
    // `hover` runs from 0 (pointer away) to 1 (pointer over the button).
    static Look look(bool enabled, bool pressed, double hover);
};

// A button drawn in that style; its hover follows the quick spring.
class AudioUnitManagerActionButtonBody : public QPushButton {
    Q_OBJECT
public:
    AudioUnitManagerActionButtonBody(const QString& title, AudioUnitManagerActionButtonStyle style,
                                     QWidget* parent = nullptr);

    bool isHovering() const { return isHovering_; }
    double hoverProgress() const { return hover_.value(); }
    AudioUnitManagerActionButtonStyle::Look currentLook() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    AudioUnitManagerActionButtonStyle style_;
    bool isHovering_ = false;
    AudioEffectsRowTween hover_{this};
};

// The sheet in which the user looks after the installed units: usable and
// disabled ones, each with the action its status allows, and a hold-to-check-all.
// It changes nothing but the scanner's state.
class InsertsAudioUnitManager : public QDialog {
    Q_OBJECT
public:
    explicit InsertsAudioUnitManager(AudioUnitScanner& scanner, QWidget* parent = nullptr);

    void setSearchText(const QString& text);
    const QString& searchText() const { return searchText_; }
    // The group titles and unit names shown now, top to bottom.
    QStringList shownLines() const;
    // Whether the list area shows the empty text in place of the groups.
    bool showsEmptyState() const;
    // The row of a unit shown now, if any.
    QWidget* row(const AudioUnitID& id) const;
    // The group titled by this key, if shown.
    QWidget* group(const char* titleKey) const;

    NativeSearchField* searchField() const { return search_; }
    HoldToResetButton* checkAllButton() const { return checkAll_; }
    QPushButton* doneButton() const { return done_; }
    // The footer's status: the count text, or during a bulk check its bar and text.
    QWidget* scanSpinner() const { return scanSpinner_; }
    QLabel* statusLabel() const;
    QProgressBar* progressBar() const { return progress_; }
    // Says when the restriction to the built-in units hides the others.
    InsertsBuiltInOnlyNotice* builtInOnlyNotice() const { return notice_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void refreshFooter();
    QWidget* makeGroup(const char* titleKey, const std::vector<DiscoveredAudioUnit>& units);
    QWidget* makeRow(const DiscoveredAudioUnit& unit);

    AudioUnitScanner& scanner_;
    QString searchText_;
    NativeSearchField* search_ = nullptr;
    QStackedWidget* area_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* groups_ = nullptr;
    HoldToResetButton* checkAll_ = nullptr;
    QWidget* scanSpinner_ = nullptr;
    InsertsInkLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* done_ = nullptr;
    InsertsBuiltInOnlyNotice* notice_ = nullptr;
    QStringList shown_;
    std::optional<std::string> listStructure_;
    struct Row {
        QWidget* widget = nullptr;
        QVBoxLayout* layout = nullptr;  // the card's
        std::string signature;
    };
    std::map<std::string, Row> rows_;
    std::map<std::string, QWidget*> shownGroups_;
};

}  // namespace tarvello
