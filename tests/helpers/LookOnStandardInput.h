#pragma once

// For the programs the desktop tests start: a line "look" on standard input is
// answered on standard output with the one line `answer` gives, there and then
// on the main thread.
#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

#include <chrono>
#include <optional>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QSocketNotifier>
#include <QtWidgets/QMenu>

#include <nlohmann/json.hpp>

namespace tarvello::testing {

// Hands every line that arrives on standard input to `take`, on the main
// thread. Called with the application made, before its event loop runs.
inline void takeLinesOnStandardInput(std::function<void(const std::string&)> take) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    auto* pending = new std::string;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pending, take] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            notifier->setEnabled(false);
            return;
        }
        pending->append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending->find('\n')) != std::string::npos;) {
            const std::string line = pending->substr(0, end);
            pending->erase(0, end + 1);
            take(line);
        }
    });
}

// Called with the application made, before its event loop runs.
inline void answerLooksOnStandardInput(std::function<std::string()> answer) {
    takeLinesOnStandardInput([answer](const std::string& line) {
        if (line != "look") return;
        const std::string said = answer();
        std::fwrite(said.data(), 1, said.size(), stdout);
        std::fflush(stdout);
    });
}

// Where a part of a widget stands on the screen: its centre.
inline nlohmann::json lookCentre(const QWidget& widget, const QRect& local) {
    const QPoint point = widget.mapToGlobal(local.center());
    return {{"x", point.x()}, {"y", point.y()}};
}

// The entries a shown menu offers, each with its text, whether it is enabled
// and its centre; separators and hidden entries are left out.
inline nlohmann::json lookMenuEntries(const QMenu& menu) {
    nlohmann::json entries = nlohmann::json::array();
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() || !action->isVisible()) continue;
        nlohmann::json entry = lookCentre(menu, menu.actionGeometry(action));
        entry["text"] = action->text().remove('&').toStdString();
        entry["enabled"] = action->isEnabled();
        entries.push_back(entry);
    }
    return entries;
}

// The test's side: asks `program` what it shows; none when it did not say in time.
inline std::optional<nlohmann::json> askForLook(QProcess& program,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    program.write("look\n");
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        program.waitForReadyRead(100);
        seen += program.readAllStandardOutput().toStdString();
        const std::size_t at = seen.rfind("@look ");
        if (at == std::string::npos) continue;
        const std::size_t stop = seen.find('\n', at);
        if (stop != std::string::npos) return nlohmann::json::parse(seen.substr(at + 6, stop - at - 6));
    }
    return std::nullopt;
}

}  // namespace tarvello::testing
