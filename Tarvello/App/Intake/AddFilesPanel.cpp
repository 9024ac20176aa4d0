#include "Tarvello/App/Intake/AddFilesPanel.h"

#include <set>
#include <string>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"

namespace tarvello {

const QStringList& addFilesContentTypes() {
    static const QStringList patterns = [] {
        std::set<std::string> extensions;
        for (const auto* set : {&DroppedMedia::videoExtensions(), &DroppedMedia::audioExtensions(),
                                &DroppedMedia::projectExtensions()})
            extensions.insert(set->begin(), set->end());
        QStringList list;
        for (const auto& extension : extensions) list << QStringLiteral("*.") + QString::fromStdString(extension);
        return list;
    }();
    return patterns;
}

AddFilesPanel::AddFilesPanel(QWidget* parent) : QFileDialog(parent) {
    // The platform's own dialogs cannot be told to hand back a folder row.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setFilter(filter() & ~QDir::CaseSensitive);
    setNameFilter(QString::fromStdString(localized("addFiles.filter")) + QStringLiteral(" (") +
                  addFilesContentTypes().join(QLatin1Char(' ')) + QStringLiteral(")"));
}

void AddFilesPanel::accept() {
    chosen_.clear();
    for (const QString& file : selectedFiles()) chosen_.emplace_back(file.toStdString());
    if (chosen_.empty()) return;
    // QFileDialog::accept would enter a selected folder instead of closing.
    QDialog::accept();
}

}  // namespace tarvello
