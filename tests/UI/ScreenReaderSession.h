#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QProcessEnvironment>

#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing::desktop {

// The program on the virtual display with a session bus of its own, on which
// it answers a screen reader: what the program shows, read as a screen
// reader reads it (which also tells when it is ready, as the screen does not).
struct ScreenReaderSession {
    Child bus;
    DesktopSession desktop;
};

inline bool screenReaderMissing() {
    return !fs::exists("/usr/lib/python3/dist-packages/pyatspi") ||
           !fs::exists("/usr/share/dbus-1/services/org.a11y.Bus.service") ||
           DesktopSession::missingTool({"dbus-daemon"}).has_value();
}

// Starts the bus; the accessibility bus starts on it when first asked for.
inline void startSessionBus(ScreenReaderSession& reader) {
    const fs::path runtime = reader.desktop.home.path / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("HOME", QString::fromStdString(reader.desktop.home.path.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    reader.bus.process.setProcessEnvironment(environment);
    reader.bus.process.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(reader.bus.process.waitForStarted(5000)) << "dbus-daemon did not start";
    QString address;
    ASSERT_TRUE(waitFor([&] {
        reader.bus.process.waitForReadyRead(50);
        address += QString::fromUtf8(reader.bus.process.readAllStandardOutput());
        return address.contains('\n');
    }, 10s)) << "the session bus gave no address";
    reader.desktop.environment.insert("DBUS_SESSION_BUS_ADDRESS", address.trimmed());
}

// What the screen reader read of `what` (the probe's arguments) once the
// program showed it within `timeout`; nothing when it did not.
inline std::optional<std::string> screenReaderReads(const DesktopSession& session, const std::vector<std::string>& what,
                                                    std::chrono::seconds timeout) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    std::vector<std::string> command{
        "/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + session.environment.value("DBUS_SESSION_BUS_ADDRESS").toStdString(),
        "/usr/bin/python3", (fs::path(root ? root : ".") / "tests" / "UI" / "AccessibleProbe.py").string(),
        std::to_string(timeout.count())};
    command.insert(command.end(), what.begin(), what.end());
    const auto probe = testing::runTool(command, timeout + 30s);
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    if (probe.exitCode != 0) return std::nullopt;
    return probe.output;
}

// Whether, read as a screen reader reads it, the program shows `what` within `timeout`.
inline bool screenReaderFinds(const DesktopSession& session, const std::vector<std::string>& what,
                              std::chrono::seconds timeout) {
    return screenReaderReads(session, what, timeout).has_value();
}

}  // namespace tarvello::testing::desktop
