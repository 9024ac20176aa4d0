#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>

class QWidget;

namespace tarvello {

// The platform's own tool tip over a widget, whose text is asked for only at
// the moment the tip is about to show, so it always shows current data
// without the widget being rebuilt. Only the outermost widget of a nested set
// shows one: a widget inside another that carries a file tooltip is covered.
class FileTooltip : public QObject {
public:
    using Provider = std::function<QString()>;

    // Returns nullptr and leaves `content` untouched when an ancestor already
    // carries a file tooltip. The tooltip is a child of `content`.
    static FileTooltip* attach(QWidget* content, Provider provider);

    static bool isCovered(const QWidget* widget);
    static bool carries(const QWidget* widget);

    // Replaces the provider; the text is not asked for until the tip shows.
    void setProvider(Provider provider);
    // Takes the provider's current text as the accessibility description.
    void refreshHint();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FileTooltip(QWidget* content, Provider provider);

    QWidget* content_;
    Provider provider_;
};

}  // namespace tarvello
