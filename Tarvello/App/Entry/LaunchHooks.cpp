/*
 * Holds the adjustable points of a launch: the factory for inference backends, the separation
 * models to use and the offer to recover queued jobs. The factory lives in the model manager's
 * locked slot, while the other two are function-local statics handed out by reference, so a caller
 * changes them by assigning through it. The default offer fills in a message box as the question
 * and then lets the state show its alert.
 */
#include "Tarvello/App/Entry/LaunchHooks.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <QCoro/QCoroSignal>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"

namespace tarvello {

namespace DudarEzeduBackendFactory {
// The slot is the model manager's own: every load reads it.
void install(Factory factory) {
    // The old factory is moved out of the locked call and destroyed when this function returns, so
    // whatever it captured is released outside the lock.
    Factory released = DudarEzeduModelManager::backendFactory().withLock(
        [&](DudarEzeduModelManager::Factory& slot) { return std::exchange(slot, std::move(factory)); });
}

Factory current() { return DudarEzeduModelManager::backendFactory().get(); }

void installDefault() {
    install([](const DudarEzeduModelManifest& manifest, const std::optional<std::filesystem::path>& weights) {
        return DudarEzeduMLXRoFormerBackend::make(manifest, weights);
    });
}
}  // namespace DudarEzeduBackendFactory

namespace DudarEzeduLaunchCatalogue {
Catalogue& catalogue() {
    static Catalogue held;
    return held;
}
}  // namespace DudarEzeduLaunchCatalogue

namespace JobRecoveryOffer {
namespace {
// Window-modal on the active window, opened without a nested event loop.
QCoro::Task<bool> askWithMessageBox(std::int64_t count) {
    QWidget* parent = QApplication::activeWindow();
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Information);
    box->setText(QString::fromStdString(localized("recovery.alert.title")));
    box->setInformativeText(QString::fromStdString(localizedFormat("recovery.alert.message", {count})));
    QPointer<QAbstractButton> requeue =
        box->addButton(QString::fromStdString(localized("recovery.alert.requeue")), QMessageBox::AcceptRole);
    box->addButton(QString::fromStdString(localized("recovery.alert.discard")), QMessageBox::RejectRole);
    box->setDefaultButton(qobject_cast<QPushButton*>(requeue.data()));
    showAlertTextsPlain(*box);
    box->open();
    auto finished = qCoro(box.data(), &QDialog::finished);
    co_await std::move(finished);
    // The parent may delete the box during the wait. Both pointers are then null and the answer is
    // false, the same as for discarding.
    const bool chosen = box && requeue && box->clickedButton() == requeue;
    if (box) box->deleteLater();
    co_return chosen;
}
}  // namespace

Hook& hook() {
    static Hook offer = [](AppState& state) {
        // A question set earlier is kept; it must be in place before the alert is asked for.
        if (!state.recoveryQuestion) state.recoveryQuestion = askWithMessageBox;
        state.showRecoveryAlert();
    };
    return offer;
}
}  // namespace JobRecoveryOffer

}  // namespace tarvello
