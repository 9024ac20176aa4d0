// Headers of the Qt layer (job system, application state, windows); compiled once per build.
#pragma once

#include "Engine.h"

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QCoro/QCoroTask>
