#pragma once

#include <functional>
#include <map>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QMainWindow>

class QCloseEvent;

namespace tarvello {

class AppWindowModeController;

// A primary window. The user's close is a request to quit (the application
// decides); the program's own close (a mode switch) just closes.
class PrimaryWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit PrimaryWindow(QWidget* parent = nullptr);

Q_SIGNALS:
    void userCloseRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The windows of the application, each made on demand by its scene identifier
// (its object name). Opening an open window brings it forward; a closed one is
// made anew on the next opening.
class WindowScenes : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<QWidget*()>;

    explicit WindowScenes(AppWindowModeController& modeController, QObject* parent = nullptr);
    ~WindowScenes() override;

    void addScene(const QString& sceneID, Factory make);
    bool hasScene(const QString& sceneID) const;

    // The scene's window, made when missing. A primary window is registered with
    // the mode controller and declared ready after its first layout pass.
    QWidget* openWindow(const QString& sceneID);
    void dismissWindow(const QString& sceneID);
    QWidget* window(const QString& sceneID) const;

    // Called for every window made, before it is shown.
    std::function<void(QWidget*)> onWindowCreated;

Q_SIGNALS:
    void windowCreated(QWidget* window);

private:
    AppWindowModeController& modes_;
    std::map<QString, Factory> factories_;
    std::map<QString, QPointer<QWidget>> windows_;
};

}  // namespace tarvello
