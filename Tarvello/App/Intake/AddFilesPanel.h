#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QFileDialog>

namespace tarvello {

// The file patterns the add-files panel offers: one per extension of the
// picture, sound and project sets, built once.
const QStringList& addFilesContentTypes();

// The add-files panel: files and folders, several at once. Its Open takes the
// selected rows as they are, folders included, where a plain file dialog would
// step into a selected folder; a folder typed into the name field is entered.
// The name filter ignores case.
class AddFilesPanel : public QFileDialog {
    Q_OBJECT
public:
    explicit AddFilesPanel(QWidget* parent = nullptr);

    // What Open took, in the panel's order; empty after Cancel.
    const std::vector<std::filesystem::path>& chosen() const { return chosen_; }

public Q_SLOTS:
    void accept() override;

private:
    // The folder the name field names, relative to the shown folder or absolute.
    std::optional<QString> typedFolder() const;

    std::vector<std::filesystem::path> chosen_;
};

}  // namespace tarvello
