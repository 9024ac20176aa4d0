#pragma once

#include <memory>

#include <QtDBus/QDBusConnection>

namespace tarvello {

// Keeps the machine from idle sleep for as long as the answer lives: a logind
// "idle:sleep" block inhibitor asked for on `bus` (the system bus in the
// application). The request is asynchronous; a descriptor that arrives after
// the answer was dropped is closed at once. Without logind it holds nothing.
std::shared_ptr<void> beginLogindProcessingActivity(QDBusConnection bus);

}  // namespace tarvello
