/*
 * Builds a settings section from a labelled switch and a footnote. The constructor fills the
 * switch from the updater and connects it last; from then on the value flows one way, from the
 * switch to the updater, and a change made in the updater elsewhere does not come back here.
 */
#include "Tarvello/App/Settings/UpdateSettingsSection.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Settings/SettingsLayout.h"

namespace tarvello {

// The updater is held by reference and must outlive this widget.
TarvelloUpdateSettingsSection::TarvelloUpdateSettingsSection(SoftwareUpdater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater), toggle_(new QCheckBox) {
    const QString label = QString::fromStdString(localized("prefs.updates.autoCheck"));
    auto* group = new SettingsGroup(false);
    auto* row = new SettingsRow;
    auto* text = new QLabel(label);
    // Plain text keeps markup characters in a translation from being rendered.
    text->setTextFormat(Qt::PlainText);
    row->content()->addWidget(text);
    row->content()->addSpacing(8);
    row->content()->addStretch(1);
    // The switch carries the label for assistive tools; its own text stays hidden.
    toggle_->setAccessibleName(label);
    toggle_->setChecked(updater_.automaticallyChecksForUpdates());
    toggle_->setEnabled(updater_.isStarted());
    row->content()->addWidget(toggle_);
    group->addRow(row);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(group);
    stack->addWidget(new SettingsFootnote("prefs.updates.footnote"));

    // Connected after the initial value, so showing the section writes nothing.
    connect(toggle_, &QCheckBox::toggled, this,
            [this](bool on) { updater_.setAutomaticallyChecksForUpdates(on); });
}

// Answers from the switch, not from the updater.
bool TarvelloUpdateSettingsSection::automaticallyChecksForUpdates() const { return toggle_->isChecked(); }

}  // namespace tarvello
