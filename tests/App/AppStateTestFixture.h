#pragma once

#include <QCoro/QCoroTimer>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include "Platform/TestHost/TestHost.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {

// A media file with a picture at `frameRate` (none when absent).
inline MediaFile mediaFile(const std::filesystem::path& url, std::optional<double> frameRate = std::nullopt,
                           bool isLoading = false, MediaKind kind = MediaKind::video) {
    std::optional<VideoInfo> video;
    if (frameRate) video = VideoInfo{1920, 1080, *frameRate, "h264", std::nullopt};
    return MediaFile(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), url, kind, 10.0,
                     std::nullopt, std::nullopt, std::move(video), std::nullopt, nullptr, isLoading, std::nullopt,
                     std::nullopt, std::nullopt);
}

inline MediaFile audioMedia(const std::filesystem::path& url, bool isLoading = false) {
    return mediaFile(url, std::nullopt, isLoading, MediaKind::audio);
}

// Counts the change notifications of a state by property name.
class ChangeCounter : public QObject {
public:
    explicit ChangeCounter(AppState& state) {
        QObject::connect(&state, &AppState::propertyChanged, this, [this](const QString& name) { ++counts[name]; });
    }
    int operator[](const char* name) const {
        auto it = counts.find(QString::fromLatin1(name));
        return it == counts.end() ? 0 : it->second;
    }
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : counts) sum += count;
        return sum;
    }
    void reset() { counts.clear(); }
    std::map<QString, int> counts;
};

// Answers after a short while, like a user: a folder, or a cancel.
class AnsweringFolderPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString) override {
        ++shown;
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await std::move(pause);
        co_return answer;
    }
    std::optional<std::filesystem::path> answer;
    int shown = 0;
};

// A fresh state on the application's event loop, with the run's settings emptied first.
inline std::unique_ptr<AppState> makeState() {
    qtTestApplication();
    return std::make_unique<AppState>();
}

}  // namespace tarvello::testing
