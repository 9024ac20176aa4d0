// The notifier against fake desktop services on a private session bus: the
// outer test starts this executable again under dbus-run-session, where the
// tests of FertigmeldungOnBus run; started any other way they skip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "support/PrivateSessionBus.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/MediaFixtures.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;

// The desktop's notification server, as far as the notifier uses it.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Keeps the arguments of a Notify call that the tests compare; the replaced id, the icon and
    // the timeout are dropped.
    struct Posted {
        QString appName, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    std::vector<Posted> posted;

public Q_SLOTS:
    // Qt picks the slot by its name and argument types, so the parameter list has to keep the
    // D-Bus signature of the real Notify, unused arguments included.
    quint32 Notify(const QString& appName, quint32, const QString&, const QString& summary, const QString& body,
                   const QStringList& actions, const QVariantMap& hints, qint32) {
        posted.push_back({appName, summary, body, actions, hints});
        // The size is read after the push, so the first notification gets id 41 and the second 42.
        // No id is 0, the value post() returns for a failure.
        return quint32(posted.size() + 40);
    }
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per ShowItems call, so the size counts calls and each entry holds the URIs of one
    // call.
    std::vector<QStringList> shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

// A plain signal receiver: it is never registered on the bus as an object, only connected to the
// launcher's Update signal.
class LauncherListener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString application;
        qint64 count = -1;
        bool visible = false;
    };
    std::vector<Update> updates;

public Q_SLOTS:
    // A property missing from the map reads as 0 or false here, not as the default of -1 in
    // Update.
    void onUpdate(const QString& application, const QVariantMap& properties) {
        updates.push_back({application, properties.value(QStringLiteral("count")).toLongLong(),
                           properties.value(QStringLiteral("count-visible")).toBool()});
    }
};

namespace {

using namespace Fertigmeldung;
using testing::TempDir;

// Environment variable that tells the inner run from an ordinary one. The outer test hands it to
// the helper and SetUp looks for it, so both must use this constant.
constexpr const char* privateBusMarker = "TARVELLO_PRIVATE_TEST_BUS";

TEST(FertigmeldungBus, RunsUnderAPrivateSessionBus) {
    // The pattern names the fixture's suite and not this one, so the inner run does not start yet
    // another bus. New tests of the fixture are matched without a change here.
    testing::expectPassesUnderPrivateSessionBus(privateBusMarker, "FertigmeldungOnBus.*", std::chrono::seconds(120));
}

class FertigmeldungOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp at once and the test body does not run, but TearDown still
        // does, with services_ null.
        if (!std::getenv(privateBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
        testing::qtTestApplication();
        setLanguageOverride("en");
        // A fresh suite for each test, so a switch turned off in one test cannot reach the next.
        defaults_ = Defaults::suite("de.morvane.Tarvello.tests.notify." + makeUUIDString());
        // A named connection of its own makes the fake services a different bus client from the
        // notifier, which uses sessionBus(). Calls and signals therefore really cross the bus, and
        // the sender can be told apart.
        services_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-desktop")));
        ASSERT_TRUE(services_->isConnected());
    }
    void TearDown() override {
        if (!services_) return;
        // The names are given up explicitly, because a test such as NoServerAndNoBusAreHarmless
        // relies on nobody owning them.
        services_->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        services_->unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
        Defaults::removeSuite(defaults_->suiteName());
    }

    // Not part of SetUp, so that a test can run with no server present. Each object is registered
    // before its name is claimed, so whoever sees the name finds an object that answers.
    void startServices() {
        ASSERT_TRUE(services_->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server_,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(services_->registerService(QStringLiteral("org.freedesktop.Notifications")));
        ASSERT_TRUE(services_->registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager_,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(services_->registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }

    // With `available` false the isAvailable hook is left unset instead of returning false. The
    // other hooks capture the fixture and read active_ at the time of the call, so a test can
    // change it after the notifier is built.
    std::unique_ptr<Notifier> makeNotifier(bool available = true) {
        Notifier::Hooks hooks;
        if (available) hooks.isAvailable = [] { return true; };
        hooks.isApplicationActive = [this] { return active_; };
        hooks.bringToFront = [this] { ++broughtToFront_; };
        hooks.defaults = defaults_;
        return std::make_unique<Notifier>(QDBusConnection::sessionBus(), hooks);
    }

    // Posts and waits for the delivery to end; the notification's id, 0 when it failed.
    quint32 post(Notifier& notifier, const StapelBilanz& tally) {
        // The connection is made before posting, so even a result reported during the call is
        // caught. Only for batches that should be delivered: a suppressed one is posted directly,
        // since the wait here expects deliveryEnded.
        std::optional<quint32> id;
        auto connection = QObject::connect(&notifier, &Notifier::deliveryEnded, [&](quint32 value) { id = value; });
        notifier.postBatchFinished(tally);
        EXPECT_TRUE(testing::spinUntil([&] { return id.has_value(); }));
        // The lambda refers to the local `id` and must not outlive this function.
        QObject::disconnect(connection);
        return id.value_or(0);
    }

    // Sends the server's ActionInvoked signal from `connection`.
    static void invoke(QDBusConnection& connection, quint32 id, const QString& action) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        // The types matter: quint32 and QString give the signal the signature "us" that the
        // notification interface defines.
        signal << id << action;
        connection.send(signal);
    }

    std::shared_ptr<Defaults> defaults_;
    std::unique_ptr<QDBusConnection> services_;
    FakeNotificationServer server_;
    FakeFileManager fileManager_;
    bool active_ = false;
    int broughtToFront_ = 0;
};

TEST_F(FertigmeldungOnBus, BatchRulesDecideWhatIsPosted) {
    startServices();
    auto notifier = makeNotifier();
    // The counts are finished, failed and cancelled, followed by the output paths; a count of zero
    // leaves no trace in the body, as the missing "failed" shows.
    EXPECT_NE(post(*notifier, {3, 0, 1, {}}), 0u);
    ASSERT_EQ(server_.posted.size(), 1u);
    EXPECT_EQ(server_.posted[0].summary.toStdString(), "Tarvello");
    EXPECT_EQ(server_.posted[0].body.toStdString(), "3 finished \u00B7 1 cancelled");
    // The actions alternate between key and label, so entry 0 is the identifier and entry 1 its
    // button text. value() gives an empty string for a missing entry, which fails the comparison
    // without a crash.
    EXPECT_EQ(server_.posted[0].actions.value(0).toStdString(), revealActionIdentifier);
    EXPECT_EQ(server_.posted[0].actions.value(1).toStdString(), localized("notify.action.reveal"));
    EXPECT_TRUE(notifier->categoryRegistered());

    // Nothing for a batch that was only cancelled, in the foreground, or switched off.
    notifier->postBatchFinished({0, 0, 4, {}});
    active_ = true;
    notifier->postBatchFinished({1, 0, 0, {}});
    active_ = false;
    defaults_->set(batchFinishedKey, false);
    notifier->postBatchFinished({1, 0, 0, {}});
    // The word "false" as text is no Boolean: on.
    defaults_->set(batchFinishedKey, "false");
    // Also the proof for the three silent calls above: anything they had sent would have arrived
    // before this one, and the size would exceed 2.
    EXPECT_NE(post(*notifier, {0, 2, 0, {}}), 0u);
    ASSERT_EQ(server_.posted.size(), 2u);
    EXPECT_EQ(server_.posted[1].body.toStdString(), "2 failed");

    // Not available (a test host): nothing at all.
    auto unavailable = makeNotifier(false);
    unavailable->postBatchFinished({1, 0, 0, {}});
    // Both notifiers share the session bus connection, so a message from the unavailable one would
    // be counted here as a fourth.
    EXPECT_NE(post(*notifier, {1, 0, 0, {}}), 0u);
    EXPECT_EQ(server_.posted.size(), 3u);
}

TEST_F(FertigmeldungOnBus, RevealShowsExistingVisibleOutputsAndIgnoresImpostors) {
    startServices();
    TempDir dir;
    testing::writeText(dir / "Mix.wav", "x");
    testing::writeText(dir / "Film.mov", "x");
    // This file exists, so its absence from outputPaths comes from its name. Gone.wav is the
    // reverse: never created, yet kept in the list, because existence matters only when revealing.
    const fs::path working = dir / ".Mix.tarvello-part-0A1B2C3D-0000-4000-8000-000000000000.wav";
    testing::writeText(working, "x");
    auto notifier = makeNotifier();
    const quint32 id = post(*notifier, {4, 0, 0, {dir / "Mix.wav", working, dir / "Gone.wav", dir / "Film.mov"}});
    ASSERT_NE(id, 0u);
    EXPECT_EQ(notifier->outputPaths(id), (std::vector<std::string>{(dir / "Mix.wav").string(),
                                                                  (dir / "Gone.wav").string(),
                                                                  (dir / "Film.mov").string()}));

    // Someone else on the bus sends the server's signal: not heard.
    QDBusConnection impostor =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    invoke(impostor, id, QString::fromUtf8(revealActionIdentifier.data()));
    invoke(*services_, id + 1000, QString::fromUtf8(revealActionIdentifier.data()));  // not ours
    invoke(*services_, id, QString::fromUtf8(revealActionIdentifier.data()));
    ASSERT_TRUE(testing::spinUntil([&] { return !fileManager_.shown.empty(); }));
    // The condition never holds, so this just keeps events running for 200 ms. The impostor uses
    // another connection, whose signal may arrive later than the genuine one.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(fileManager_.shown.size(), 1u);
    EXPECT_EQ(fileManager_.shown[0],
              (QStringList{QUrl::fromLocalFile(QString::fromStdString((dir / "Mix.wav").string())).toString(),
                           QUrl::fromLocalFile(QString::fromStdString((dir / "Film.mov").string())).toString()}));
    EXPECT_EQ(broughtToFront_, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));

    // Clicking the notification itself, or revealing outputs that are all gone, brings the application forward.
    invoke(*services_, id, QStringLiteral("default"));
    ASSERT_TRUE(testing::spinUntil([&] { return broughtToFront_ == 1; }));
    fs::remove(dir / "Mix.wav");
    fs::remove(dir / "Film.mov");
    invoke(*services_, id, QString::fromUtf8(revealActionIdentifier.data()));
    ASSERT_TRUE(testing::spinUntil([&] { return broughtToFront_ == 2; }));
    EXPECT_EQ(fileManager_.shown.size(), 1u);
}

TEST_F(FertigmeldungOnBus, NoServerAndNoBusAreHarmless) {
    auto notifier = makeNotifier();
    ::testing::internal::CaptureStderr();
    // startServices() was not called, so no one owns the notification name and the delivery ends
    // with id 0.
    EXPECT_EQ(post(*notifier, {1, 0, 0, {}}), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Fertigmeldung nicht zugestellt"), std::string::npos);

    Notifier::Hooks hooks;
    hooks.isAvailable = [] { return true; };
    hooks.isApplicationActive = [] { return false; };
    hooks.defaults = defaults_;
    // An unknown connection name yields an unconnected QDBusConnection. bringToFront stays unset
    // too, and the last two calls pass simply by returning.
    Notifier offline(QDBusConnection(QStringLiteral("no-such-connection")), hooks);
    EXPECT_EQ(post(offline, {1, 0, 0, {}}), 0u);
    offline.activeJobsChanged(3);
    offline.handleResponse(QString::fromUtf8(revealActionIdentifier.data()), {"/nonexistent/output.wav"});
}

TEST_F(FertigmeldungOnBus, TheLauncherCountFollowsActiveJobs) {
    LauncherListener listener;
    // Empty service and path match any sender and any object path. Connecting before the notifier
    // exists ensures that its first update is heard.
    ASSERT_TRUE(services_->connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                   QStringLiteral("Update"), &listener,
                                   SLOT(onUpdate(QString, QVariantMap))));
    auto notifier = makeNotifier();
    notifier->activeJobsChanged(2);
    notifier->activeJobsChanged(0);
    defaults_->set(dockBadgeKey, false);
    // Switched off, the change is still sent, but with the count hidden: four calls give four
    // updates, visible for 2 and 1, hidden for 0 and 5.
    notifier->activeJobsChanged(5);
    defaults_->set(dockBadgeKey, "false");  // text: the badge stays on
    notifier->activeJobsChanged(1);
    ASSERT_TRUE(testing::spinUntil([&] { return listener.updates.size() >= 4; }));
    ASSERT_EQ(listener.updates.size(), 4u);
    EXPECT_EQ(listener.updates[0].application.toStdString(), "application://tarvello.desktop");
    EXPECT_EQ(listener.updates[0].count, 2);
    EXPECT_TRUE(listener.updates[0].visible);
    EXPECT_FALSE(listener.updates[1].visible);
    EXPECT_FALSE(listener.updates[2].visible);
    EXPECT_EQ(listener.updates[3].count, 1);
    EXPECT_TRUE(listener.updates[3].visible);
    EXPECT_EQ(notifier->lastActiveJobCount(), 1);

    // Unavailable (a test host): the launcher is never touched.
    auto unavailable = makeNotifier(false);
    unavailable->activeJobsChanged(7);
    // Marks the end of the sequence: had the unavailable notifier sent its 7, there would be six
    // updates instead of five.
    notifier->activeJobsChanged(0);
    ASSERT_TRUE(testing::spinUntil([&] { return listener.updates.size() >= 5; }));
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(listener.updates.size(), 5u);
    EXPECT_FALSE(listener.updates[4].visible);
}

}  // namespace
}  // namespace tarvello

#include "FertigmeldungBusTest.moc"
