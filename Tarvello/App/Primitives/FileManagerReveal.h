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
// `unanswered` runs, later, when neither did.
void showInFileManager(const std::vector<std::filesystem::path>& urls, std::function<void()> unanswered = {},
                       const QDBusConnection& bus = QDBusConnection::sessionBus());

// Reveals one file as it is, without checking that it exists. Tests replace
// the hook; empty takes the file manager.
void revealInFinder(const std::filesystem::path& url);
std::function<void(const std::filesystem::path&)>& revealInFinderHook();

}  // namespace tarvello
