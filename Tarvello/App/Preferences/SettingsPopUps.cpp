/*
 * Implements two pop-ups that find their items by a value stored under a private role, so titles
 * may repeat or be translated. Each rebuilds or reselects with its signals blocked and listens to
 * activated, so only a user's pick reaches the owner. SettingsStringPopUp reads and writes through
 * a binding. OutputDestinationPopUp reports picks through callbacks and may wait for a folder
 * choice, during which it can be updated or deleted.
 */
#include "Tarvello/App/Preferences/SettingsPopUps.h"

#include <memory>

#include <QtCore/QThread>
#include <QtWidgets/QApplication>

namespace tarvello {

namespace {
// Not Qt::UserRole itself, which addItem fills with its own data argument.
constexpr int valueRole = Qt::UserRole + 1;
}

// Without a parent the caller owns the result, as configureLike does with its temporary model.
QComboBox* makeSettingsPopUpButton(int huggingPriority, QWidget* parent) {
    auto* button = new NamedPopUp(parent);
    button->setEditable(false);
    button->setFrame(true);
    button->setFont(QApplication::font());
    button->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Hugging: 1000 keeps the natural width, less lets the row stretch it.
    const auto horizontal = huggingPriority >= 1000 ? QSizePolicy::Fixed : QSizePolicy::Preferred;
    button->setSizePolicy(horizontal, QSizePolicy::Fixed);
    return button;
}

std::optional<QString> popUpItemValue(const QComboBox& button, int index) {
    if (index < 0 || index >= button.count()) return std::nullopt;
    const QVariant value = button.itemData(index, valueRole);
    // A missing value would turn into an empty string through toString(); the type check keeps it
    // apart from an option whose value is empty.
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

namespace {

// Copies the factory's look onto a pop-up made as a subclass.
void configureLike(QComboBox& button, int huggingPriority) {
    std::unique_ptr<QComboBox> model(makeSettingsPopUpButton(huggingPriority));
    button.setEditable(false);
    button.setFrame(model->hasFrame());
    button.setFont(model->font());
    button.setSizeAdjustPolicy(model->sizeAdjustPolicy());
    button.setSizePolicy(model->sizePolicy());
}

}  // namespace

SettingsStringPopUp::SettingsStringPopUp(std::vector<ChoiceOption> options, Binding selection, QWidget* parent)
    : NamedPopUp(parent), options_(std::move(options)), selection_(std::move(selection)) {
    configureLike(*this, 250);
    // activated is emitted for a user's pick, even of the item already shown, but not for
    // setCurrentIndex.
    connect(this, &QComboBox::activated, this, [this](int index) { picked(index); });
    synchronise();
}

void SettingsStringPopUp::update(std::vector<ChoiceOption> options, Binding selection) {
    options_ = std::move(options);
    selection_ = std::move(selection);
    synchronise();
}

void SettingsStringPopUp::synchronise() {
    const QSignalBlocker quiet(this);
    // The count is compared first, and the loop stops at the first difference, so options_ is
    // never read past its end.
    bool same = count() == static_cast<int>(options_.size());
    for (int index = 0; same && index < count(); ++index)
        same = popUpItemValue(*this, index).value_or(QString()) == options_[index].value && itemText(index) == options_[index].title;
    if (!same) {
        clear();
        for (const auto& option : options_) addItem(option.title, QVariant());
        for (int index = 0; index < count(); ++index) setItemData(index, options_[index].value, valueRole);
        ++rebuilds_;
    }
    const QString stored = selection_.get ? selection_.get() : QString();
    // With options 3/4, 4/4 and 6/8, a stored 4/4 shows index 1 and a stored 5/4 falls back to
    // index 0. An empty list gives -1, no selection.
    int shown = count() > 0 ? 0 : -1;
    for (int index = 0; index < count(); ++index) {
        if (popUpItemValue(*this, index) == stored) {
            shown = index;
            break;
        }
    }
    setCurrentIndex(shown);
}

void SettingsStringPopUp::picked(int index) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (const auto value = popUpItemValue(*this, index); value && selection_.set) selection_.set(*value);
}

OutputDestinationPopUp::OutputDestinationPopUp(Config config, QWidget* parent) : NamedPopUp(parent), config_(std::move(config)) {
    configureLike(*this, 1000);
    connect(this, &QComboBox::activated, this, [this](int index) { picked(index); });
    configure();
}

void OutputDestinationPopUp::update(Config config) {
    config_ = std::move(config);
    configure();
}

// Leaves choosing_ alone, so an update during a folder choice does not allow a second one to
// start.
void OutputDestinationPopUp::configure() {
    const QSignalBlocker quiet(this);
    mode_ = config_.mode;
    clear();
    addItem(config_.originalTitle);
    setItemData(count() - 1, QString::fromLatin1(originalItem), valueRole);
    if (config_.customFolderName) {
        addItem(*config_.customFolderName);
        setItemData(count() - 1, QString::fromLatin1(customItem), valueRole);
    }
    // The separator takes an index but carries no value. With a remembered folder the choose item
    // is at 3, without one at 2, which is why items are searched for by value.
    insertSeparator(count());
    addItem(config_.chooseTitle);
    setItemData(count() - 1, QString::fromLatin1(chooseItem), valueRole);
    const QString wanted = QString::fromLatin1(
        config_.mode == OutputLocationMode::custom && config_.customFolderName ? customItem : originalItem);
    for (int index = 0; index < count(); ++index) {
        if (popUpItemValue(*this, index) == wanted) {
            setCurrentIndex(index);
            break;
        }
    }
}

// Static, with both arguments taken by value: the coroutine keeps its own copy of the callback
// when update() replaces config_, and learns through the guarded pointer whether the pop-up still
// exists after the wait.
QCoro::Task<> OutputDestinationPopUp::awaitChosenFolder(QPointer<OutputDestinationPopUp> popUp,
                                                         std::function<QCoro::Task<OutputLocationMode>()> choose) {
    auto choosing = choose();
    const OutputLocationMode result = co_await std::move(choosing);
    if (!popUp) co_return;
    popUp->choosing_ = false;
    popUp->mode_ = result;
    popUp->reselect();
}

void OutputDestinationPopUp::picked(int index) {
    Q_ASSERT(QThread::currentThread() == thread());
    // Held as a copy, because a callback may lead to update(), which clears the menu and makes the
    // index stale.
    const auto value = popUpItemValue(*this, index);
    if (value == QLatin1String(originalItem)) {
        if (config_.onSelectOriginal) config_.onSelectOriginal();
        mode_ = OutputLocationMode::original;
    } else if (value == QLatin1String(customItem)) {
        if (config_.onSelectCustom) config_.onSelectCustom();
        mode_ = OutputLocationMode::custom;
    } else if (value == QLatin1String(chooseItem)) {
        // The choice runs on; meanwhile the current mode's item is shown.
        reselect();
        if (config_.onChooseFolder && !choosing_) {
            // Set before the start: a QCoro task runs at once and may finish within the call, and
            // setting the flag afterwards would then leave it on.
            choosing_ = true;
            awaitChosenFolder(QPointer<OutputDestinationPopUp>(this), config_.onChooseFolder);
        }
        return;
    }
    reselect();
}

// Moves the selection without rebuilding. If the custom mode has no item in the menu, the original
// item is shown and mode_ follows it.
void OutputDestinationPopUp::reselect() {
    const QSignalBlocker quiet(this);
    const QString wanted = QString::fromLatin1(mode_ == OutputLocationMode::custom ? customItem : originalItem);
    for (int index = 0; index < count(); ++index) {
        if (popUpItemValue(*this, index) == wanted) {
            setCurrentIndex(index);
            return;
        }
    }
    for (int index = 0; index < count(); ++index) {
        if (popUpItemValue(*this, index) == QLatin1String(originalItem)) {
            mode_ = OutputLocationMode::original;
            setCurrentIndex(index);
            return;
        }
    }
}

}  // namespace tarvello
