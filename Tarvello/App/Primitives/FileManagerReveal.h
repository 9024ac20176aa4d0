#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <QtCore/QString>
#include <QtDBus/QDBusConnection>

namespace tarvello {

// A file: URI of the path's own bytes, so a name that is not UTF-8 still
// names its file.
QString fileURI(const std::filesystem::path& path);

// Asks the desktop's file manager to open windows that select these files;
// without one on the bus, the first file's folder is opened with xdg-open.
// `unanswered` runs, later, when neither did; without one the user is told
// (tellFileManagerUnanswered) which folder holds the first file.
void showInFileManager(const std::vector<std::filesystem::path>& urls, std::function<void()> unanswered = {},
                       const QDBusConnection& bus = QDBusConnection::sessionBus());

// The same for a folder itself: the file manager shows it, else xdg-open
// opens it, else `unanswered` runs or the user is told which folder it was.
void openFolderInFileManager(const std::filesystem::path& folder, std::function<void()> unanswered = {},
                             const QDBusConnection& bus = QDBusConnection::sessionBus());

// Opens a file or folder with xdg-open; `unanswered` runs, later, when it could
// not start or ended with a failure (no program is set for the kind of file).
// One still running after ten seconds has started something: it answered.
void openWithDesktop(const QString& target, std::function<void()> unanswered);

// What the user is told when nothing opened: the folder a file is in, or the
// folder that was to open.
QString fileManagerUnansweredText(const std::filesystem::path& folder, bool folderItself);
// Tells it: through the hook when one is installed (the application's notice),
// else in a message box over the active window.
void tellFileManagerUnanswered(const QString& text);
std::function<void(const QString&)>& fileManagerUnansweredHook();

// Reveals one file as it is, without checking that it exists. Tests replace
// the hook; empty takes the file manager.
void revealInFinder(const std::filesystem::path& url);
std::function<void(const std::filesystem::path&)>& revealInFinderHook();

}  // namespace tarvello
