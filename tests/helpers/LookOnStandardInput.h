#pragma once

// For the programs the desktop tests start: a line "look" on standard input is
// answered on standard output with the one line `answer` gives, there and then
// on the main thread.
#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

namespace tarvello::testing {

// Called with the application made, before its event loop runs.
inline void answerLooksOnStandardInput(std::function<std::string()> answer) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    auto* pending = new std::string;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pending, answer] {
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
            if (line != "look") continue;
            const std::string said = answer();
            std::fwrite(said.data(), 1, said.size(), stdout);
            std::fflush(stdout);
        }
    });
}

}  // namespace tarvello::testing
