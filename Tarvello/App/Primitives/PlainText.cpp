#include "Tarvello/App/Primitives/PlainText.h"

#include <QtCore/QEvent>
#include <QtGui/QTextDocument>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

namespace tarvello {

namespace {

// Takes the proxy back once the alert's showing is through (Qt lends it then).
class ButtonRowFocus : public QObject {
public:
    explicit ButtonRowFocus(QMessageBox& box) : QObject(&box), box_(box) {
        setObjectName(QStringLiteral("tarvello.buttonRowFocus"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &box_ && event->type() == QEvent::Show)
            QMetaObject::invokeMethod(this, [this] { release(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void release() {
        for (QDialogButtonBox* row : box_.findChildren<QDialogButtonBox*>())
            if (row->focusProxy()) row->setFocusProxy(nullptr);
    }

    QMessageBox& box_;
};

}  // namespace

void keepAlertFocusOnItsButton(QMessageBox& box) {
    if (box.findChild<QObject*>(QStringLiteral("tarvello.buttonRowFocus"), Qt::FindDirectChildrenOnly)) return;
    box.installEventFilter(new ButtonRowFocus(box));
}

void showAlertTextsPlain(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    keepAlertFocusOnItsButton(box);
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

}  // namespace tarvello
