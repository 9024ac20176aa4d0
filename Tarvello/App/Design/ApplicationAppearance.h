#pragma once

#include <QtCore/QObject>
#include <QtDBus/QDBusVariant>
#include <QtGui/QPalette>

#include "Tarvello/App/Design/Palette.h"

namespace tarvello::ApplicationAppearance {

// The palette every standard widget of the application draws with (windows,
// menu bar, toolbar, message boxes, Qt's file dialogs), built from the design
// colours of one appearance.
QPalette palette(Appearance appearance);

// The appearance the application shows: the last one applied, else the
// desktop's, read once.
Appearance current();

// Gives the whole application the style and palette of the appearance; every
// widget hears of it through the application palette change.
void apply(Appearance appearance);

// Applies the desktop's colour scheme now and again whenever the desktop
// portal announces a change.
void followDesktop();

// Receives the desktop portal's setting changes.
class DesktopFollower : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public Q_SLOTS:
    void settingChanged(const QString& space, const QString& key, const QDBusVariant& value);
};

}  // namespace tarvello::ApplicationAppearance
