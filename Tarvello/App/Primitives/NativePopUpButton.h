#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QtCore/QString>
#include <QtGui/QWheelEvent>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionComboBox>

#include "Tarvello/App/Primitives/NamedPopUp.h"

namespace tarvello {

// One entry of a pop-up button's menu: a choosable option carrying a value, a
// header that can never be chosen, or a separator.
template <typename Value>
struct NativePopUpEntry {
    struct Option {
        Value value;
        QString title;
    };
    struct Header {
        QString text;
    };
    struct Separator {};

    std::variant<Option, Header, Separator> kind;

    static NativePopUpEntry option(Value value, QString title) { return {Option{std::move(value), std::move(title)}}; }
    static NativePopUpEntry header(QString text) { return {Header{std::move(text)}}; }
    static NativePopUpEntry separator() { return {Separator{}}; }
};

// What the menu shows of an entry; an option's value is not part of it, so a
// change of values alone keeps the built menu.
template <typename Value>
QString popUpEntrySignature(const NativePopUpEntry<Value>& entry) {
    if (const auto* option = std::get_if<typename NativePopUpEntry<Value>::Option>(&entry.kind))
        return QStringLiteral("o:") + option->title;
    if (const auto* header = std::get_if<typename NativePopUpEntry<Value>::Header>(&entry.kind))
        return QStringLiteral("h:") + header->text;
    return QStringLiteral("-");
}

template <typename Value>
std::vector<QString> popUpEntrySignatures(const std::vector<NativePopUpEntry<Value>>& entries) {
    std::vector<QString> signatures;
    signatures.reserve(entries.size());
    for (const auto& entry : entries) signatures.push_back(popUpEntrySignature(entry));
    return signatures;
}

// The first menu position whose option carries `value`; none when no option does.
template <typename Value>
std::optional<int> popUpIndexOfValue(const std::vector<std::optional<Value>>& itemValues, const Value& value) {
    for (std::size_t i = 0; i < itemValues.size(); ++i)
        if (itemValues[i] && *itemValues[i] == value) return static_cast<int>(i);
    return std::nullopt;
}

// A pop-up button bound two ways to a value held elsewhere. The menu is built
// from the entries and rebuilt only when what it shows changes; the shown item
// follows the bound value, and the user's pick is written back (an equal value
// writes nothing).
template <typename Value>
class NativePopUpButton : public NamedPopUp {
public:
    struct Binding {
        std::function<Value()> get;
        std::function<void(const Value&)> set;
    };
    struct Config {
        std::vector<NativePopUpEntry<Value>> entries;
        Binding selection;
        std::optional<int> width;  // fixed width; without it the button fits its shown title
        bool isEnabled = true;
        QString accessibilityLabel;
        bool isBordered = true;
    };

    explicit NativePopUpButton(Config config, QWidget* parent = nullptr)
        : NamedPopUp(parent), config_(std::move(config)) {
        setFrame(config_.isBordered);
        if (config_.width) {
            fixedWidth_ = config_.width;
            setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            setFixedWidth(*config_.width);
        } else {
            setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        }
        QObject::connect(this, &QComboBox::activated, this, [this](int index) { userPicked(index); });
        rebuildMenu();
        applyState();
    }

    // Takes the caller's current configuration. The width set at creation
    // follows a changed width; a width first given or removed later is ignored.
    void update(Config config) {
        config_ = std::move(config);
        if (fixedWidth_ && config_.width && *config_.width != *fixedWidth_) {
            fixedWidth_ = config_.width;
            setFixedWidth(*fixedWidth_);
        }
        if (hasFrame() != config_.isBordered) setFrame(config_.isBordered);
        if (popUpEntrySignatures(config_.entries) == builtSignatures_) {
            selectBoundValue();
        } else {
            rebuildMenu();
        }
        applyState();
    }

    QSize sizeHint() const override { return fixedWidth_ ? QComboBox::sizeHint() : titleSize(); }
    QSize minimumSizeHint() const override { return fixedWidth_ ? QComboBox::minimumSizeHint() : titleSize(); }

    // The value each menu position carries; headers and separators carry none.
    const std::vector<std::optional<Value>>& itemValues() const { return itemValues_; }
    int rebuildCount() const { return rebuilds_; }

protected:
    // The value changes only by a pick from the menu or a key while the button
    // has the focus, never by a wheel turned over it on the way elsewhere (a
    // loudness target scrolled back to Off unseen): the wheel goes on to what
    // scrolls around the button.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

private:
    void applyState() {
        if (isEnabled() != config_.isEnabled) setEnabled(config_.isEnabled);
        if (accessibleName() != config_.accessibilityLabel) setAccessibleName(config_.accessibilityLabel);
    }

    void rebuildMenu() {
        using Entry = NativePopUpEntry<Value>;
        const QSignalBlocker quiet(this);
        clear();
        itemValues_.clear();
        auto* items = qobject_cast<QStandardItemModel*>(model());
        for (const auto& entry : config_.entries) {
            if (const auto* option = std::get_if<typename Entry::Option>(&entry.kind)) {
                addItem(option->title);
                itemValues_.push_back(option->value);
            } else if (const auto* header = std::get_if<typename Entry::Header>(&entry.kind)) {
                addItem(header->text);
                if (items) items->item(count() - 1)->setEnabled(false);
                itemValues_.push_back(std::nullopt);
            } else {
                insertSeparator(count());
                itemValues_.push_back(std::nullopt);
            }
        }
        builtSignatures_ = popUpEntrySignatures(config_.entries);
        ++rebuilds_;
        selectBoundValue();
    }

    void selectBoundValue() {
        if (!config_.selection.get) return;
        const auto index = popUpIndexOfValue(itemValues_, config_.selection.get());
        if (!index || *index == currentIndex()) return;
        const QSignalBlocker quiet(this);
        setCurrentIndex(*index);
        if (!fixedWidth_) updateGeometry();
    }

    void userPicked(int index) {
        if (index < 0 || index >= static_cast<int>(itemValues_.size()) || !itemValues_[index]) return;
        const Value& picked = *itemValues_[index];
        if (config_.selection.get && config_.selection.get() == picked) return;
        if (config_.selection.set) config_.selection.set(picked);
        if (!fixedWidth_) updateGeometry();
    }

    QSize titleSize() const {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        QSize text = fontMetrics().size(Qt::TextSingleLine, currentText());
        text.setHeight(qMax(text.height(), fontMetrics().height()));
        return style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this);
    }

    Config config_;
    std::optional<int> fixedWidth_;
    std::vector<QString> builtSignatures_;
    std::vector<std::optional<Value>> itemValues_;
    int rebuilds_ = 0;
};

}  // namespace tarvello
