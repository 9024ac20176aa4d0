#pragma once

#include <string>

#include <QtCore/QPointer>

#include "Tarvello/Jobs/Manager/JobManager.h"

class QFileDialog;
class QMessageBox;

namespace tarvello::TextReportPanel {

// The desktop's save dialog for a text report: its title and prompt, the
// suggested name, the starting folder; asks before replacing a file.
// Unparented, so no closing window takes it along.
QPointer<QFileDialog> makeDialog(const JobManager::TextReportSavePanel& panel);
// A warning with its message and informative text, both shown as plain text.
QPointer<QMessageBox> makeAlert(const std::string& message, const std::string& informative);

// Gives the job manager the save dialog, the desktop's opening of the saved
// file and the warning alert.
void install(JobManager& manager);

}  // namespace tarvello::TextReportPanel
