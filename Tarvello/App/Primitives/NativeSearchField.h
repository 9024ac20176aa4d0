#pragma once

#include <functional>

#include <QtWidgets/QLineEdit>

namespace tarvello {

// A search field bound two ways to a text held elsewhere: every keystroke
// reaches the text at once, a change of the text from outside reaches the
// field. Escape clears a field that holds something; on an empty field it
// calls `onCancelWhenEmpty` (for example to close the surrounding panel), or,
// without one, goes on to the widgets around it.
class NativeSearchField : public QLineEdit {
public:
    struct TextBinding {
        std::function<QString()> get;
        std::function<void(const QString&)> set;
    };

    NativeSearchField(TextBinding text, const QString& placeholder, std::function<void()> onCancelWhenEmpty = {},
                      QWidget* parent = nullptr);

    // Takes the current binding, placeholder and handler; the field's text is
    // written only when it differs, so an equal value keeps the caret.
    void update(TextBinding text, const QString& placeholder, std::function<void()> onCancelWhenEmpty = {});

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void userEdited(const QString& value);

    TextBinding text_;
    std::function<void()> onCancelWhenEmpty_;
};

}  // namespace tarvello
