#pragma once

// Files dropped on the main view's drop zone as a desktop drops them, for the
// benches that time what follows a drop.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QEventLoop>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "FFmpegRun.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello::bench {

// `count` media files in a folder `name` under the temporary folder, made once:
// four seeds made by ffmpeg from the lavfi source `sound` (24-bit stereo WAV,
// 5.1 FLAC, MP3, AAC in MPEG-4), each copied under a quarter of the names.
inline std::vector<std::filesystem::path> seededMediaFiles(const std::string& name, int count, const std::string& sound) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / name / "Media";
    const fs::path done = dir / ".complete";
    if (!fs::exists(done)) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::vector<std::pair<const char*, std::vector<std::string>>> seeds = {
            {"wav", {"-ac", "2", "-c:a", "pcm_s24le"}},
            {"flac", {"-ac", "6", "-c:a", "flac"}},
            {"mp3", {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k"}},
            {"m4a", {"-ac", "2", "-c:a", "aac", "-b:a", "160k"}},
        };
        for (std::size_t s = 0; s < seeds.size(); ++s) {
            const fs::path seed = dir / (std::string("seed.") + seeds[s].first);
            std::vector<std::string> args = {"-y", "-f", "lavfi", "-i", sound};
            args.insert(args.end(), seeds[s].second.begin(), seeds[s].second.end());
            args.push_back(seed.string());
            runFFmpeg(dir / "ffmpeg.log", args);
            for (int i = 0; i < count / int(seeds.size()); ++i)
                fs::copy_file(seed, dir / ("Take " + std::to_string(s * 100 + i) + "." + seeds[s].first));
            fs::remove(seed);
        }
        fs::remove(dir / "ffmpeg.log");
        std::ofstream(done) << "x";
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("Take ", 0) == 0) files.push_back(entry.path());
    return files;
}

// The main view over `state`, shown (drops reach shown widgets only; offscreen, as in the tests).
inline std::unique_ptr<ContentView> shownMainView(AppState& state) {
    auto view = std::make_unique<ContentView>(state, ActionBarView::Operations{});
    view->resize(824, 681);
    view->show();
    return view;
}

inline void holdFiles(QMimeData& data, const std::vector<std::filesystem::path>& files) {
    QList<QUrl> urls;
    for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data.setUrls(urls);
}

// A drag enters before it drops, as a real one does.
inline void dropOnZone(DropZoneView* zone, QMimeData& data) {
    QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(zone->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
}

inline int rowsWithLoudness(const AudioListModel& model) {
    int shown = 0;
    for (const auto& row : model.rows()) shown += row.file->audio && row.file->audio->lufs;
    return shown;
}

// Drops `files` on a new main view over a new state and runs the events until
// every row shows its loudness or `limit` has passed; `dropping` runs just
// before the drop and `done` as the wait ends, for the timing. False, with a
// line on standard error, when rows still lacked it.
inline bool dropUntilLoudnessShows(const std::vector<std::filesystem::path>& files, std::chrono::milliseconds limit,
                                   const std::function<void()>& dropping, const std::function<void()>& done) {
    const int count = static_cast<int>(files.size());
    auto state = std::make_unique<AppState>();
    auto view = shownMainView(*state);
    QMimeData data;
    holdFiles(data, files);
    DropZoneView* zone = view->dropZone();
    dropping();
    dropOnZone(zone, data);
    const auto& model = zone->audioList()->model();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (rowsWithLoudness(model) == count) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(2);
    loop.exec();
    poll.stop();
    done();
    const int shown = rowsWithLoudness(model);
    if (shown != count)
        std::fprintf(stderr, "after %lld s %d of %d rows show their loudness\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()), shown, count);
    view.reset();
    state.reset();
    QCoreApplication::processEvents();
    return shown == count;
}

}  // namespace tarvello::bench
