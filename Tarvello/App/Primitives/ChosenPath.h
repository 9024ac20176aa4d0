#pragma once

#include <filesystem>
#include <optional>

#include <QtCore/QPointer>
#include <QCoro/QCoroTask>

class QFileDialog;

namespace tarvello {

// Shows a prepared file dialog application-modal, without a nested event
// loop, and ends with the first path the user accepted; none when the user
// cancelled or the dialog went away. The dialog is deleted afterwards. It
// should have no parent: a window that goes away would take the dialog with
// it and leave the caller waiting.
QCoro::Task<std::optional<std::filesystem::path>> awaitChosenPath(QPointer<QFileDialog> dialog);

}  // namespace tarvello
