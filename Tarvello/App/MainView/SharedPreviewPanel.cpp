/*
 * Gathers what there is to show about one file on a worker thread and shows it in a single
 * floating window that leaves the keyboard elsewhere. reloadData() takes the path from the current
 * source, shows the bare name at once, then runs makePreviewContent() in the shared pool and
 * presents its result back on the window's own thread. A generation number ties each result to its
 * request, so an answer overtaken by a newer one is dropped. The source is held as a plain pointer
 * next to a guarded QObject pointer, and dataSource() is the way to read it once the source may
 * have gone.
 */
#include "Tarvello/App/MainView/SharedPreviewPanel.h"

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFuture>
#include <QtCore/QLocale>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/StillImage.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

constexpr int previewPictureWidth = 480;
constexpr int previewPictureHeight = 270;
constexpr int waveformHeight = 96;
// A waveform reads at most this much sound.
constexpr double waveformSecondsLimit = 600;

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and never "0:60". Minutes are not
// folded into hours: 3725 gives "62:05". A negative or non-finite length gives an empty text,
// which the facts line skips.
std::string previewDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return {};
    const auto whole = static_cast<long long>(std::llround(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0')).toStdString();
}

// Two passes: first the loudest absolute sample of each 512-frame block over all channels, then
// the loudest block of each pixel column. Only one float per block is kept, so ten minutes at 48
// kHz come down to 56250 values.
QImage waveformPicture(const fs::path& file, std::stop_token stop) {
    SampleReaderOptions options;
    options.stop = stop;
    SampleReader reader(file, options);
    const int channels = std::max(1, reader.channels());
    const auto limit = static_cast<std::int64_t>(waveformSecondsLimit * reader.sampleRate());
    std::vector<float> peaks;  // one per block of frames
    constexpr std::int64_t block = 512;
    float current = 0;
    std::int64_t inBlock = 0, frames = 0;
    while (frames < limit) {
        auto chunk = reader.nextChunk();
        if (!chunk) break;
        for (std::int64_t f = 0; f < chunk->frames && frames < limit; ++f, ++frames) {
            // Samples are interleaved: with two channels, frame 3 sits at indexes 6 and 7.
            for (int c = 0; c < channels; ++c)
                current = std::max(current, std::abs(chunk->samples[static_cast<std::size_t>(f * channels + c)]));
            if (++inBlock == block) {
                peaks.push_back(current);
                current = 0;
                inBlock = 0;
            }
        }
    }
    // The last block is usually shorter than 512 frames; without this a sound below one block
    // would give no picture.
    if (inBlock > 0) peaks.push_back(current);
    if (peaks.empty()) return {};
    QImage image(previewPictureWidth, waveformHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QColor(89, 105, 178));
    const double perColumn = static_cast<double>(peaks.size()) / previewPictureWidth;
    for (int x = 0; x < previewPictureWidth; ++x) {
        const auto from = static_cast<std::size_t>(x * perColumn);
        // With fewer blocks than columns both ends can round to the same index, so each column
        // takes at least one block. One second at 48 kHz has 94 blocks: columns 0 to 5 all draw
        // block 0, column 6 moves on to block 1.
        const auto to = std::max(from + 1, static_cast<std::size_t>((x + 1) * perColumn));
        float peak = 0;
        for (std::size_t i = from; i < std::min(to, peaks.size()); ++i) peak = std::max(peak, peaks[i]);
        // Peaks above 1.0 are clipped, so a column reaches at most 47 pixels to either side of the
        // middle, inside the 96-pixel height. Silence still draws the middle line.
        const int half = static_cast<int>(std::lround(std::min(1.0f, peak) * (waveformHeight / 2 - 1)));
        painter.drawLine(x, waveformHeight / 2 - half, x, waveformHeight / 2 + half);
    }
    return image;
}

}  // namespace

// Leaves early for whatever cannot be opened as a file, then lets each probing step add what it
// learns. If a step throws, the facts and picture gathered up to then are kept.
PreviewContent makePreviewContent(const fs::path& file, std::stop_token stop) {
    PreviewContent content;
    content.name = file.filename().string();
    struct stat status {};
    // stat follows symbolic links, so a link is judged by what it points to.
    if (::stat(file.c_str(), &status) != 0) {
        content.facts = localized("preview.facts.unavailable");
        return content;
    }
    if (S_ISDIR(status.st_mode)) {
        content.facts = localized("preview.facts.folder");
        return content;
    }
    // A pipe or a device is never opened: reading it could wait for ever.
    if (!S_ISREG(status.st_mode)) {
        content.facts = localized("preview.facts.notAFile");
        return content;
    }
    std::vector<std::string> facts;
    // The size goes in first and later facts are inserted in front of it, so a complete line reads
    // duration, then dimensions or sound format, then size.
    facts.push_back(QLocale().formattedDataSize(status.st_size).toStdString());
    try {
        const MediaAsset asset = MediaAsset::probe(file, stop);
        if (const MediaTrack* video = asset.firstTrack(TrackKind::video)) {
            // The display size wins when it is known; a zero falls back to the coded size,
            // separately for width and height.
            const int width = video->displayWidth ? video->displayWidth : video->width;
            const int height = video->displayHeight ? video->displayHeight : video->height;
            facts.insert(facts.begin(), std::to_string(width) + " \u00d7 " + std::to_string(height));
            // The poster comes from one second in, or from the middle of a shorter clip: 10 s
            // gives 1, 0.8 s gives 0.4. Without a known duration it is the very start.
            const double at = asset.durationSeconds ? std::min(1.0, *asset.durationSeconds / 2) : 0;
            const RGBAImage still = decodeStillImage(file, at, previewPictureWidth, previewPictureHeight, stop);
            // QImage only borrows the pixel buffer here, and `still` dies at the end of this
            // block, so copy() is needed to give the picture memory of its own.
            if (still.width > 0 && still.height > 0)
                content.picture = QImage(still.pixels.data(), still.width, still.height, still.width * 4,
                                         QImage::Format_RGBA8888)
                                      .copy();
        } else if (const MediaTrack* sound = asset.firstTrack(TrackKind::audio)) {
            // Four significant digits at most: 44100 reads as 44.1 and 48000 as 48, with the
            // decimal sign of the locale.
            facts.insert(facts.begin(), QLocale().toString(sound->sampleRate / 1000.0, 'g', 4).toStdString() +
                                            " kHz \u00b7 " + std::to_string(sound->channels) + " ch");
            content.picture = waveformPicture(file, stop);
            content.isWaveform = !content.picture.isNull();
        }
        if (asset.durationSeconds) facts.insert(facts.begin(), previewDuration(*asset.durationSeconds));
    } catch (...) {
        // Not media, or unreadable: the name and the size say enough.
    }
    std::string joined;
    for (const auto& fact : facts) {
        if (fact.empty()) continue;
        if (!joined.empty()) joined += " \u00b7 ";
        joined += fact;
    }
    content.facts = joined;
    return content;
}

// Made on the first call and never deleted, so connections to it stay valid even while other
// statics are being destroyed.
PreviewEvents& PreviewEvents::instance() {
    static PreviewEvents* events = new PreviewEvents;
    return *events;
}

namespace {
// The guarded pointer turns null by itself when the window is deleted, so existing() never hands
// out a dead window.
QPointer<SharedPreviewPanel>& sharedPanelSlot() {
    static QPointer<SharedPreviewPanel> panel;
    return panel;
}
}  // namespace

SharedPreviewPanel& SharedPreviewPanel::shared() {
    auto& slot = sharedPanelSlot();
    if (!slot) {
        slot = new SharedPreviewPanel;
        // A window left to the application's destructor outlives Qt's thread storage.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, slot.data(), &QObject::deleteLater);
    }
    return *slot;
}

SharedPreviewPanel* SharedPreviewPanel::existing() { return sharedPanelSlot().data(); }

SharedPreviewPanel::SharedPreviewPanel()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("sharedPreviewPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // An open preview must not keep the application running once its other windows are closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QString::fromStdString(localized("preview.window.title")));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    picture_ = new QLabel(this);
    picture_->setObjectName(QStringLiteral("preview.picture"));
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setMinimumSize(previewPictureWidth, previewPictureHeight / 2);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("preview.name"));
    // File names may contain characters that look like markup; plain text shows them as they are.
    name_->setTextFormat(Qt::PlainText);
    name_->setWordWrap(true);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    facts_ = new QLabel(this);
    facts_->setObjectName(QStringLiteral("preview.facts"));
    facts_->setTextFormat(Qt::PlainText);
    column->addWidget(picture_, 1);
    column->addWidget(name_);
    column->addWidget(facts_);
    // The extra 32 pixels of width are the two 16-pixel margins, so the picture gets its full 480.
    resize(previewPictureWidth + 32, previewPictureHeight + 96);
}

// source_ may dangle after its object is destroyed; sourceObject_ is null by then, and the pointer
// is not handed out. A source whose previewPanelObject() is null therefore counts as no source.
PreviewPanelDataSource* SharedPreviewPanel::dataSource() const { return sourceObject_ ? source_ : nullptr; }

// Only swaps the pointers: it calls neither begin nor end on a source and loads nothing, so
// reloadData() must follow for the window to change.
void SharedPreviewPanel::setDataSource(PreviewPanelDataSource* source) {
    source_ = source;
    sourceObject_ = source ? source->previewPanelObject() : nullptr;
}

// A focused widget that is no source changes nothing as long as the current source still accepts.
void SharedPreviewPanel::updateController() {
    auto* candidate = dynamic_cast<PreviewPanelDataSource*>(QApplication::focusWidget());
    PreviewPanelDataSource* current = dataSource();
    if (candidate && candidate != current && candidate->acceptsPreviewPanelControl()) {
        // The old source ends before the new one begins; the other way round, an end that clears
        // the data source would wipe out the newcomer.
        if (current) current->endPreviewPanelControl();
        candidate->beginPreviewPanelControl();
        return;
    }
    if (current && !current->acceptsPreviewPanelControl()) current->endPreviewPanelControl();
}

void SharedPreviewPanel::reloadData() {
    PreviewPanelDataSource* source = dataSource();
    const std::optional<fs::path> item = source ? source->previewItem() : std::nullopt;
    // Only the path is compared, so calling this repeatedly for the same item costs nothing and
    // does not restart a running load.
    if (item == shownFile_) return;
    shownFile_ = item;
    content_.reset();
    if (loading_) loading_->request_stop();
    loading_.reset();
    // Raised before the empty case returns, so clearing the window also voids a load still under
    // way. If A loads as 4 and B starts as 5, A's late result still carries 4 and is dropped.
    const std::uint64_t generation = ++generation_;
    if (!item) {
        present(PreviewContent{});
        return;
    }
    // Shows the name while the worker reads. content_ stays empty until the real result arrives,
    // so content() never returns this placeholder.
    present(PreviewContent{item->filename().string(), {}, {}, false});
    loading_ = std::make_shared<std::stop_source>();
    const std::stop_token stop = loading_->get_token();
    // The worker gets its own copies of the path and token and touches no member. With `this` as
    // context the continuation runs on the window's thread, and not at all once the window is
    // destroyed.
    QtConcurrent::run(&WorkPools::shared(), [file = *item, stop] { return makePreviewContent(file, stop); })
        .then(this, [this, generation](PreviewContent made) {
            if (generation != generation_) return;
            content_ = made;
            present(made);
            Q_EMIT contentReady();
        });
}

void SharedPreviewPanel::present(const PreviewContent& content) {
    name_->setText(QString::fromStdString(content.name));
    facts_->setText(QString::fromStdString(content.facts));
    // A null picture must clear the label, or the previous file's picture would stay beside the
    // new name.
    picture_->setPixmap(content.picture.isNull() ? QPixmap() : QPixmap::fromImage(content.picture));
}

void SharedPreviewPanel::orderFront() {
    // Remembered before show(), which may itself change the active window; event() hands
    // activation back to this one.
    if (QWidget* active = QApplication::activeWindow(); active && active != this) keyWindow_ = active;
    show();
    raise();
}

bool SharedPreviewPanel::event(QEvent* event) {
    // Where the desktop activates the window anyway, the keyboard goes back at once.
    if (event->type() == QEvent::WindowActivate && keyWindow_ && keyWindow_->isVisible()) keyWindow_->activateWindow();
    return QWidget::event(event);
}

void SharedPreviewPanel::orderOut() { hide(); }

// Uses existing() so that letting go never creates the window. The shown file and its content stay
// in place until the next reloadData().
void releaseSharedPreviewPanel(PreviewPanelDataSource* source) {
    SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    if (!panel || !source) return;
    if (panel->isVisible() && panel->dataSource() == source) panel->orderOut();
    if (panel->dataSource() == source) panel->setDataSource(nullptr);
}

}  // namespace tarvello
