#pragma once

#include <functional>
#include <memory>

#include <QtWidgets/QWidget>

class QPushButton;

namespace tarvello {

class Defaults;
class InsertsInkLabel;

// Says that the setting "Only the built-in units" hides the installed
// plug-ins, with a button into the settings that change it. Shown only while
// the setting is on; follows it while open.
class InsertsBuiltInOnlyNotice : public QWidget {
    Q_OBJECT
public:
    explicit InsertsBuiltInOnlyNotice(std::shared_ptr<Defaults> defaults, QWidget* parent = nullptr);

    // How the settings open at the routing tab; the application installs it.
    // Without one the notice names the way there and shows no button.
    static void setSettingsOpener(std::function<void()> opener);
    static bool hasSettingsOpener();

    InsertsInkLabel* textLabel() const { return text_; }
    QPushButton* openButton() const { return open_; }
    // Whether the setting hides units now (the notice is meant to be seen).
    bool isRestricting() const { return restricting_; }

Q_SIGNALS:
    void restrictionChanged();

private:
    void refresh();

    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<void> observation_;
    InsertsInkLabel* text_ = nullptr;
    QPushButton* open_ = nullptr;
    bool restricting_ = false;
};

}  // namespace tarvello
