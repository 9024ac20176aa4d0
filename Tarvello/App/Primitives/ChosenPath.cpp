#include "Tarvello/App/Primitives/ChosenPath.h"

#include <QtWidgets/QFileDialog>
#include <QCoro/QCoroSignal>

namespace tarvello {

QCoro::Task<std::optional<std::filesystem::path>> awaitChosenPath(QPointer<QFileDialog> dialog) {
    if (!dialog) co_return std::nullopt;
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    auto finished = qCoro(dialog.data(), &QFileDialog::finished);
    const int result = co_await std::move(finished);
    std::optional<std::filesystem::path> chosen;
    if (dialog) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen = std::filesystem::path(files.first().toStdString());
        dialog->deleteLater();
    }
    co_return chosen;
}

}  // namespace tarvello
