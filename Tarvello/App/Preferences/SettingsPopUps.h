#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QComboBox>

#include "Tarvello/App/Primitives/NamedPopUp.h"

#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"

namespace tarvello {

// The pop-up button of the preference panes: a regular-sized, bordered
// pop-up in the system font. A low hugging priority lets it stretch; a
// required one keeps it at its natural width. It never shrinks below its
// content. Items are told apart by the text each carries, never by place or title.
QComboBox* makeSettingsPopUpButton(int huggingPriority, QWidget* parent = nullptr);
// The text an item carries; none for a separator or an item without one.
std::optional<QString> popUpItemValue(const QComboBox& button, int index);

// A text setting offered as a fixed list of options. The shown item follows
// the stored value: the first option with that value, else the first option,
// without writing anything. Every pick writes the picked value, also the one
// already shown.
class SettingsStringPopUp : public NamedPopUp {
    Q_OBJECT

public:
    struct Binding {
        std::function<QString()> get;
        std::function<void(const QString&)> set;
    };

    SettingsStringPopUp(std::vector<ChoiceOption> options, Binding selection, QWidget* parent = nullptr);

    // Takes the owner's current options and binding; the menu is rebuilt only
    // when values or titles changed.
    void update(std::vector<ChoiceOption> options, Binding selection);
    // Shows the item of the stored value again.
    void refresh() { synchronise(); }
    int rebuildCount() const { return rebuilds_; }

private:
    void synchronise();
    void picked(int index);

    std::vector<ChoiceOption> options_;
    Binding selection_;
    int rebuilds_ = 0;
};

// Where outputs go: beside their sources, in the remembered folder, or in a
// folder chosen now. Stores nothing itself; it calls its owner, and shows the
// item of the mode that holds afterwards. Choosing never stays shown.
class OutputDestinationPopUp : public NamedPopUp {
    Q_OBJECT

public:
    struct Config {
        OutputLocationMode mode = OutputLocationMode::original;
        std::optional<QString> customFolderName;
        QString originalTitle;
        QString chooseTitle;
        std::function<void()> onSelectOriginal;
        std::function<void()> onSelectCustom;
        // Lets the user choose a folder and ends with the mode that then holds.
        std::function<QCoro::Task<OutputLocationMode>()> onChooseFolder;
    };

    static constexpr const char* originalItem = "original";
    static constexpr const char* customItem = "custom";
    static constexpr const char* chooseItem = "choose";

    explicit OutputDestinationPopUp(Config config, QWidget* parent = nullptr);

    // Rebuilds the menu from the owner's current values.
    void update(Config config);
    // The mode the pop-up holds now.
    OutputLocationMode mode() const { return mode_; }
    // True while a folder choice is under way.
    bool isChoosing() const { return choosing_; }

private:
    void configure();
    void picked(int index);
    void reselect();
    static QCoro::Task<> awaitChosenFolder(QPointer<OutputDestinationPopUp> popUp,
                                           std::function<QCoro::Task<OutputLocationMode>()> choose);

    Config config_;
    OutputLocationMode mode_ = OutputLocationMode::original;
    bool choosing_ = false;
};

}  // namespace tarvello
