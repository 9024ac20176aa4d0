#include "Tarvello/App/Primitives/FileTooltip.h"

#include <QtGui/QHelpEvent>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Primitives/PlainText.h"

namespace tarvello {

namespace {
constexpr const char* kCarrierProperty = "tarvelloFileTooltip";
}

bool FileTooltip::carries(const QWidget* widget) {
    return widget != nullptr && widget->property(kCarrierProperty).toBool();
}

bool FileTooltip::isCovered(const QWidget* widget) {
    for (const QWidget* w = widget ? widget->parentWidget() : nullptr; w != nullptr; w = w->parentWidget())
        if (carries(w)) return true;
    return false;
}

FileTooltip* FileTooltip::attach(QWidget* content, Provider provider) {
    if (content == nullptr || isCovered(content) || carries(content)) return nullptr;
    return new FileTooltip(content, std::move(provider));
}

FileTooltip::FileTooltip(QWidget* content, Provider provider) : QObject(content), content_(content) {
    setProvider(std::move(provider));
    content_->setProperty(kCarrierProperty, true);
    content_->installEventFilter(this);
    refreshHint();
}

void FileTooltip::setProvider(Provider provider) {
    provider_ = provider ? std::move(provider) : Provider([] { return QString(); });
}

void FileTooltip::refreshHint() { content_->setAccessibleDescription(provider_()); }

bool FileTooltip::eventFilter(QObject* watched, QEvent* event) {
    // Only the tip is ours; every other event (clicks, drags, hover) goes on to the content.
    if (watched != content_ || event->type() != QEvent::ToolTip) return false;
    // A widget carried into a covered place later still defers to the outer tip.
    if (isCovered(content_)) return false;
    const QRect area = content_->rect();
    if (area.isEmpty()) return false;
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = provider_();
    if (text.isEmpty()) return false;
    QToolTip::showText(help->globalPos(), plainToolTip(text), content_, area);
    return true;
}

}  // namespace tarvello
