#include "Tarvello/App/Primitives/NativeSearchField.h"

#include <QtGui/QKeyEvent>

namespace tarvello {

NativeSearchField::NativeSearchField(TextBinding text, const QString& placeholder,
                                     std::function<void()> onCancelWhenEmpty, QWidget* parent)
    : QLineEdit(parent) {
    setClearButtonEnabled(true);
    // Stretches to the width its container offers.
    setSizePolicy(QSizePolicy::Expanding, sizePolicy().verticalPolicy());
    // textEdited is the user's typing (and the clear button), never our own setText.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& value) { userEdited(value); });
    connect(this, &QLineEdit::textChanged, this, [this](const QString& value) {
        // The clear button empties through clear(), which textEdited does not report.
        if (value.isEmpty()) userEdited(value);
    });
    update(std::move(text), placeholder, std::move(onCancelWhenEmpty));
}

void NativeSearchField::update(TextBinding text, const QString& placeholder, std::function<void()> onCancelWhenEmpty) {
    text_ = std::move(text);
    onCancelWhenEmpty_ = std::move(onCancelWhenEmpty);
    const QString wanted = text_.get ? text_.get() : QString();
    if (this->text() != wanted) {
        const QSignalBlocker quiet(this);
        setText(wanted);
    }
    if (placeholderText() != placeholder) setPlaceholderText(placeholder);
}

void NativeSearchField::userEdited(const QString& value) {
    if (!text_.get || !text_.set) return;
    if (text_.get() != value) text_.set(value);
}

void NativeSearchField::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (!text().isEmpty()) {
        {
            const QSignalBlocker quiet(this);
            clear();
        }
        userEdited(QString());
        event->accept();
        return;
    }
    if (onCancelWhenEmpty_) {
        onCancelWhenEmpty_();
        event->accept();
        return;
    }
    // Nothing of ours to cancel: the widgets around the field decide.
    event->ignore();
}

}  // namespace tarvello
