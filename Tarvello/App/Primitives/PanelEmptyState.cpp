#include "Tarvello/App/Primitives/PanelEmptyState.h"

#include <QtCore/QEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

PanelEmptyState::PanelEmptyState(std::string titleKey, QWidget* parent)
    : QWidget(parent), titleKey_(std::move(titleKey)), label_(new QLabel(this)) {
    label_->setTextFormat(Qt::PlainText);
    label_->setText(QString::fromStdString(localized(titleKey_)));
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    QFont font = label_->font();
    font.setPixelSize(12);
    label_->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(label_);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // One element: the label's text is the whole.
    setAccessibleName(label_->text());
    label_->setAccessibleName(label_->text());
    applyColors();
}

QString PanelEmptyState::text() const { return label_->text(); }

void PanelEmptyState::setText(const QString& text) {
    if (label_->text() == text) return;
    label_->setText(text);
    setAccessibleName(text);
    label_->setAccessibleName(text);
}

void PanelEmptyState::changeEvent(QEvent* event) {
    if (event->type() == QEvent::DynamicPropertyChange || event->type() == QEvent::ParentChange) applyColors();
    QWidget::changeEvent(event);
}

void PanelEmptyState::showEvent(QShowEvent* event) {
    // The appearance may have been set on a parent after construction.
    applyColors();
    QWidget::showEvent(event);
}

void PanelEmptyState::applyColors() {
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, resolve(DesignSystem::secondaryInk(), this));
    label_->setPalette(palette);
}

}  // namespace tarvello
