#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

#include "Tarvello/App/Dialogs/DCPDialogView.h"
#include "Tarvello/App/Dialogs/LengthDialog.h"
#include "Tarvello/App/Records/PreparationRows.h"

class QPushButton;
class QWidget;

namespace tarvello {

class AppState;
class PresetStore;

// The questions and notices of the main window, each raised by the state that
// needs an answer: one window-modal box at a time, opened with open(), whose
// buttons hand the answer back to the operation that owns it. A box whose
// state is gone (a reset, another answer) closes without answering.
class MainViewAlerts : public QObject {
public:
    enum class Kind {
        none,
        error,
        exportAnyway,
        relink,
        outputFolder,
        mono,
        multichannelFold,
        pairsInDoubt,
        pcmMov,
        blackLeadIn,
        presetName
    };

    // Without a preset store the preset questions are never asked and the
    // answer that stores a standard is shown disabled.
    MainViewAlerts(AppState& state, QWidget* host, PresetStore* presets = nullptr);
    ~MainViewAlerts() override;

    // The box on screen, if any, and what it asks.
    QMessageBox* shownBox() const { return box_; }
    Kind shownKind() const { return kind_; }
    LengthDialog* lengthDialog() const { return length_; }
    DCPDialogView* dcpDialog() const { return dcp_; }
    // The name field of the preset question while it is shown.
    QLineEdit* presetNameField() const { return nameField_; }

    // An alert names a few of many files: a list of every name would push its
    // buttons off the screen.
    static constexpr std::size_t listedNames = 5;
    static constexpr int listedLines = 8;
    // The mono message's list: the first five names, in order, joined with
    // ", ", then the localized count of the others.
    static std::string monoFileList(const std::vector<std::filesystem::path>& urls);
    // The mono question for these files: those with a single channel and the
    // stereo files with one signal on both are told apart by `channels`.
    static std::string monoMessage(const std::vector<std::filesystem::path>& urls,
                                   const std::function<std::optional<std::int64_t>(const std::filesystem::path&)>& channels);
    // A text of many lines (problems of one drop, a line each): the first
    // eight, then the localized count of the others.
    static QString boundedLines(const QString& text);
    // The relink message's list: the first five names, one a line, then the
    // localized count of the others.
    static std::string relinkFileList(const std::vector<std::string>& names);
    // One line per file found under a missing name and not used: where it
    // lies, what it holds and why it does not serve; the first five, then the
    // localized count of the others.
    static std::string relinkUnusedList(const std::vector<AAFUnusedMedium>& unused);
    // The relink message for the request shown; empty without one.
    static std::string relinkMessage(const std::optional<AAFRelinkAnfrage>& anfrage);

    // The black lead-in question, filled into `box`: its texts and OK, and while
    // there is something to start, Start and the sentence that nothing is
    // delivered yet. The quick-drop window asks it over itself the same way.
    struct BlackLeadInButtons {
        QPushButton* ok = nullptr;
        QPushButton* start = nullptr;
    };
    static BlackLeadInButtons fillBlackLeadInBox(QMessageBox& box, const AppState& state);
    // The answer: the question is gone, and Start starts what is listed.
    static void answerBlackLeadIn(AppState& state, bool start);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void present();
    Kind wanted() const;
    void show(Kind kind);
    void answered(Kind kind, int button, const QUuid& request = {});
    // The AAF request a box of this kind presents; answers go to that one only.
    QUuid presentedRequest(Kind kind) const;
    // The state's title of its problems, the general one when it gives none.
    QString errorBoxTitle() const;
    // The start's question on its pairs in doubt, the others offered only where there are some.
    QString pairsInDoubtMessage() const;

    QPointer<AppState> state_;
    QPointer<PresetStore> presets_;
    QPointer<QLineEdit> nameField_;
    QPointer<QWidget> host_;
    QPointer<QMessageBox> box_;
    QPointer<LengthDialog> length_;
    QPointer<DCPDialogView> dcp_;
    Kind kind_ = Kind::none;
    QUuid request_;
    bool scheduled_ = false;
};

}  // namespace tarvello
