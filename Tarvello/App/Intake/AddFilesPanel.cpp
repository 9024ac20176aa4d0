#include "Tarvello/App/Intake/AddFilesPanel.h"

#include <set>
#include <string>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QLineEdit>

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

std::optional<QString> AddFilesPanel::typedFolder() const {
    const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!edit) return std::nullopt;
    QString typed = edit->text();
    if (typed.isEmpty()) return std::nullopt;
    if (typed == QStringLiteral("~") || typed.startsWith(QStringLiteral("~/"))) typed.replace(0, 1, QDir::homePath());
    const QFileInfo info(QDir::isAbsolutePath(typed) ? typed : directory().filePath(typed));
    if (!info.isDir()) return std::nullopt;
    return info.absoluteFilePath();
}

void AddFilesPanel::accept() {
    // A folder typed into the name field is where the user wants to go, not
    // what they add: its files are added only when its row is chosen.
    if (const auto folder = typedFolder()) {
        setDirectory(*folder);
        if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) edit->clear();
        return;
    }
    chosen_.clear();
    for (const QString& file : selectedFiles()) chosen_.emplace_back(file.toStdString());
    if (chosen_.empty()) return;
    // QFileDialog::accept would enter a selected folder instead of closing.
    QDialog::accept();
}

}  // namespace tarvello
