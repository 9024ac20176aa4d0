/*
 * Paints the game's display over the world: status texts, banners, speed dial, map with lap panel,
 * vignette, damage cracks, title and key help. displayLayout() places the parts, and each drawing
 * function calls it with the same device and size. Steady pieces are drawn once into images kept
 * in hudCaches() and blended at whole device pixels, while moving ones are drawn over them each
 * frame. Where the painter rules such images out, pieces are drawn directly. The caches have no
 * lock and belong to the application's thread. helpLayout() and drawFlightHelp() share spacings
 * that must change together.
 */
#include "Tarvello/App/Game/VortaneHudLayers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <span>

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QThread>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPaintDevice>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/App/Design/Wortmarke.h"
#include "Tarvello/App/Game/VortaneSpanFill.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

namespace {

// Both colours are packed as 0xRRGGBB: 0xB86830 gives red 184, green 104 and blue 48.
QColor hudRgb(bool dark, unsigned light, unsigned darkValue) {
    const unsigned v = dark ? darkValue : light;
    return QColor(static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff));
}

// Clamped, so that a component slightly outside 0...1 still gives an ordinary valid colour.
QColor hudColor(const VortaneColor& c) {
    return QColor::fromRgbF(static_cast<float>(std::clamp(c.r, 0.0, 1.0)), static_cast<float>(std::clamp(c.g, 0.0, 1.0)),
                            static_cast<float>(std::clamp(c.b, 0.0, 1.0)), static_cast<float>(std::clamp(c.a, 0.0, 1.0)));
}

QString hudString(const std::string& text) { return QString::fromStdString(text); }

// The display's layers are drawn on the main thread only; what did not change since the last
// frame is kept there as premultiplied images blended at whole device pixels, which Qt does
// in one direct pass instead of rasterizing (and handing large fills to its thread pool).
bool hudCacheThread() {
    // Without an application object, or on another thread, callers draw directly and leave the
    // unlocked caches alone.
    const auto* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Where the painter's logical space lands on its device, when it is only scaled and moved.
struct HudDeviceSpace {
    double scale = 1;
    QPointF offset;
    int dpiX = 96, dpiY = 96;
    friend bool operator==(const HudDeviceSpace&, const HudDeviceSpace&) = default;
};

// Empty means that no cached image can stand in for drawing: there is no device, the thread is not
// the application's, the blend is not source-over, or the transform does more than scale evenly
// and move. Callers then paint straight onto the painter.
std::optional<HudDeviceSpace> hudDeviceSpace(const QPainter& painter) {
    const QPaintDevice* device = painter.device();
    if (!device || !hudCacheThread() || painter.compositionMode() != QPainter::CompositionMode_SourceOver)
        return std::nullopt;
    const auto uniform = vortaneUniformScale(painter.deviceTransform());
    if (!uniform) return std::nullopt;
    return HudDeviceSpace{uniform->first, uniform->second, device->logicalDpiX(), device->logicalDpiY()};
}

// A transparent premultiplied image whose fonts resolve as on the device of `space`.
QImage hudCacheImage(QSize size, const HudDeviceSpace& space) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Fonts sized in points take their pixel size from the device they are drawn on, so the image
    // must report the same resolution: 96 dpi becomes 96 / 0.0254, rounded to 3780 dots per metre.
    image.setDotsPerMeterX(qRound(space.dpiX / 0.0254));
    image.setDotsPerMeterY(qRound(space.dpiY / 0.0254));
    return image;
}

// Blends `image` untransformed with its top-left corner on device pixel `at`.
void hudCacheBlit(QPainter& painter, const QImage& image, QPoint at, double opacity) {
    // deviceTransform() is the world followed by whatever lies below it, so its inverse cancels
    // both. With a pixel ratio of 2 below an identity world and `at` (10, 4), the world set here
    // puts the corner at (5, 2), and the ratio brings it to device pixel (10, 4).
    const QTransform world = painter.worldTransform();
    const double previous = painter.opacity();
    // The world that leaves a move by `at` of whatever the painter adds below it (pixel
    // ratio, a widget's place in the picture it is rendered into).
    painter.setWorldTransform(QTransform::fromTranslate(at.x(), at.y()) * painter.deviceTransform().inverted() * world);
    painter.setOpacity(opacity);
    painter.drawImage(QPointF(0, 0), image);
    painter.setOpacity(previous);
    painter.setWorldTransform(world);
}

QPen hudPen(const QColor& colour, double width, Qt::PenCapStyle cap = Qt::RoundCap) {
    QPen pen(colour, width);
    pen.setCapStyle(cap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Strokes the open polyline `points` (device pixels) with round caps and joins of
// `halfWidth`, each pixel covered by how far its centre lies inside the stroke's edge,
// blending the premultiplied `colour` straight into the image: a long thin stroke through
// Qt makes enough spans for its thread pool. The image is RGB32 or premultiplied ARGB32,
// as the span target hands it over.
void strokeHudPolyline(QImage& image, std::span<const QPointF> points, double halfWidth, QRgb colour, QRect clip) {
    if (points.empty() || !std::isfinite(halfWidth)) return;
    QPointF low = points.front(), high = points.front();
    for (const QPointF& p : points) {
        // One sum tests both coordinates, since a NaN or an infinity in either makes it not
        // finite. The conversions to int below would be undefined for such values.
        if (!std::isfinite(p.x() + p.y())) return;
        low = QPointF(std::min(low.x(), p.x()), std::min(low.y(), p.y()));
        high = QPointF(std::max(high.x(), p.x()), std::max(high.y(), p.y()));
    }
    // The stroke fades out half a pixel beyond its half width; the whole extra pixel covers that
    // and the rounding. An empty clip stands for the whole image.
    const double margin = halfWidth + 1;
    const QRect area = QRect(QPoint(static_cast<int>(std::floor(low.x() - margin)), static_cast<int>(std::floor(low.y() - margin))),
                             QPoint(static_cast<int>(std::ceil(high.x() + margin)), static_cast<int>(std::ceil(high.y() + margin))))
                           .intersected(clip.isEmpty() ? image.rect() : clip.intersected(image.rect()));
    const double alpha = qAlpha(colour) / 255.0;
    const auto distance = [&](QPointF p) {
        double nearest = std::numeric_limits<double>::infinity();
        // A single point is a dot: one segment from it to itself.
        for (std::size_t i = 0; i < std::max<std::size_t>(points.size() - 1, 1); ++i) {
            const QPointF a = points[i], d = points[std::min(i + 1, points.size() - 1)] - a;
            const double lengthSquared = QPointF::dotProduct(d, d);
            // The projection onto the segment, clamped to its ends, which makes caps and joins
            // round. For a segment from (0, 0) to (10, 0) and the point (13, 4), 1.3 becomes 1,
            // and the distance to the end is 5.
            const double t = lengthSquared > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / lengthSquared, 0.0, 1.0) : 0;
            const QPointF off = p - a - d * t;
            nearest = std::min(nearest, std::hypot(off.x(), off.y()));
        }
        return nearest;
    };
    // Each pixel of the box tests every segment, so the cost grows with the box's area times the
    // number of points. That suits the short lines of the display, not long outlines.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            // Coverage falls from 1 to 0 across one pixel around the edge: at half width 1, a
            // centre 0.9 away is covered by 0.6, and one 1.5 away not at all.
            const double cover = std::clamp(halfWidth + 0.5 - distance(QPointF(x + 0.5, y + 0.5)), 0.0, 1.0);
            if (cover <= 0) continue;
            const QRgb under = row[x];
            // Source-over for premultiplied colours: the source is scaled by the coverage alone,
            // as its alpha is already in it. With alpha 0.5 and coverage 0.5 the target keeps
            // 0.75. An opaque target stays opaque.
            const double keep = 1 - alpha * cover;
            const auto mix = [&](int source, int target) {
                return std::clamp(static_cast<int>(std::lround(source * cover + target * keep)), 0, 255);
            };
            row[x] = qRgba(mix(qRed(colour), qRed(under)), mix(qGreen(colour), qGreen(under)),
                           mix(qBlue(colour), qBlue(under)), mix(qAlpha(colour), qAlpha(under)));
        }
    }
}

// Strokes `points` (logical) with a round pen of `width` in `colour`: written into the
// picture where the painter draws straight into one, else through the painter.
void strokeHudLine(QPainter& painter, std::span<const QPointF> points, double width, const QColor& colour) {
    const VortaneSpanTarget spans = vortaneSpanTarget(painter);
    const auto uniform = vortaneUniformScale(painter.deviceTransform());
    // The direct way needs an image to write to, an even scale, antialiasing and no more points
    // than the array below holds.
    if (spans && uniform && painter.testRenderHint(QPainter::Antialiasing) && points.size() <= 8) {
        const auto& [scale, offset] = *uniform;
        std::array<QPointF, 8> device;
        for (std::size_t i = 0; i < points.size(); ++i) device[i] = points[i] * scale + offset;
        strokeHudPolyline(*spans.image, std::span(device.data(), points.size()), width / 2 * scale,
                          VortaneSpanShade::pixel(colour, painter.opacity()), spans.clip);
        return;
    }
    // This way changes the painter's pen and brush while the direct one does not, so callers must
    // set both before they draw anything else.
    painter.setPen(hudPen(colour, width));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(points.data(), static_cast<int>(points.size()));
}

// Bounded least-recently-used map of drawn pieces: strings that change every frame (a lap
// time) pass through without pushing the steady ones out for long.
template <class Key, class Value>
class HudCacheMap {
public:
    HudCacheMap(qsizetype entries, qsizetype bytes) : maxEntries_(entries), maxBytes_(bytes) {}
    // Marks the entry as just used. The pointer holds only until the next insert or clear, since
    // the hash may move its entries.
    Value* find(const Key& key) {
        const auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        it->used = ++clock_;
        return &it->value;
    }
    // To be called only after find() came back empty, because a replaced entry's bytes would stay
    // in the sum. Old entries go until the new one fits; one larger than the whole limit empties
    // the map and is kept all the same, so there is always a value to return.
    Value& insert(const Key& key, Value value, qsizetype bytes) {
        while (!map_.isEmpty() && (map_.size() >= maxEntries_ || bytes_ + bytes > maxBytes_)) evictOldest();
        bytes_ += bytes;
        return map_.insert(key, Slot{std::move(value), bytes, ++clock_})->value;
    }
    void clear() {
        map_.clear();
        bytes_ = 0;
    }
    qsizetype size() const { return map_.size(); }

private:
    struct Slot {
        Value value;
        qsizetype bytes = 0;
        quint64 used = 0;
    };
    // Looks through the whole map, which is fine at a few hundred entries. The map must not be
    // empty.
    void evictOldest() {
        auto oldest = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it)
            if (it->used < oldest->used) oldest = it;
        bytes_ -= oldest->bytes;
        map_.erase(oldest);
    }
    QHash<Key, Slot> map_;
    qsizetype maxEntries_, maxBytes_, bytes_ = 0;
    quint64 clock_ = 0;
};

struct HudTextMetricsKey {
    QString text;
    QFont font;
    int dpi = 0;
    double ratio = 1;
    friend bool operator==(const HudTextMetricsKey&, const HudTextMetricsKey&) = default;
};
// The pixel ratio is left out of the hash but compared by ==, so keys that differ only there share
// a hash without being taken for each other.
size_t qHash(const HudTextMetricsKey& key, size_t seed = 0) { return qHashMulti(seed, key.text, key.font, key.dpi); }

struct HudTextMetrics {
    double advance = 0, height = 0, ascent = 0;
    QRectF ink;  // the glyphs' box about the baseline's start
};

struct HudTextImageKey {
    QString text;
    QFont font;
    QRgb colour = 0;  // opaque: the colour's alpha is the blend's opacity
    double scale = 1;
    // Drawn at the same logical point through the same scale, moved by whole device pixels
    // only: glyphs snap to their sub-pixel positions as they would on the painter.
    QPointF baseline, offset;
    int dpiX = 0, dpiY = 0;
    unsigned hints = 0;
    friend bool operator==(const HudTextImageKey&, const HudTextImageKey&) = default;
};
// Scale, offset and dpiX are not hashed; equality still tells them apart. Equal keys hash alike,
// which is all the map needs.
size_t qHash(const HudTextImageKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.text, key.font, key.colour, key.baseline.x(), key.baseline.y(), key.dpiY, key.hints);
}

struct HudTextImage {
    QImage image;
    QPoint corner;  // in device pixels
};

// A layer of the display that is drawn again only when what it shows changes.
template <class Key>
struct HudLayerCache {
    // What the painter contributes to the layer's pixels. A change in any of these fields makes
    // drawHudLayer() draw the layer again.
    struct Placement {
        HudDeviceSpace space;
        QRectF bounds;
        double opacity = 1;
        unsigned hints = 0;
        friend bool operator==(const Placement&, const Placement&) = default;
    };
    std::optional<std::pair<Key, Placement>> key;
    QImage image;
    QPoint origin;
};

// Everything the dial's fixed face depends on. The needle, the target marker and the digits are
// drawn over the face and so are not part of the key.
struct HudDialKey {
    VortaneSpeedUnit unit;
    double cruise = 0, boost = 0;
    QColor ink, amber, red;
    int dpi = 0;
    friend bool operator==(const HudDialKey&, const HudDialKey&) = default;
};

struct HudMiniMapKey {
    // Held, so that a new track is never taken for the old one at its address.
    std::shared_ptr<const VortaneTrackCache> map;
    std::shared_ptr<const VortaneTrack::Snapshot> track;
    // The ring up to which the travelled stretch is drawn, or -1 for none.
    std::int64_t progress = -1;
    QColor ink;
    friend bool operator==(const HudMiniMapKey&, const HudMiniMapKey&) = default;
};

struct HudWordMarkKey {
    QFont font;
    QColor ink;
    QPointF baseline;
    friend bool operator==(const HudWordMarkKey&, const HudWordMarkKey&) = default;
};

struct HudCaches {
    // Each entry counts as one byte against a limit that is never reached, so only the number of
    // entries bounds this map.
    HudCacheMap<HudTextMetricsKey, HudTextMetrics> metrics{512, std::numeric_limits<qsizetype>::max()};
    // Bounded by count and by size: at most 256 images, and 8 << 20 = 8388608 bytes in all unless
    // one image alone is larger.
    HudCacheMap<HudTextImageKey, HudTextImage> texts{256, qsizetype{8} << 20};
    HudLayerCache<HudDialKey> dial;
    HudLayerCache<HudMiniMapKey> miniMap;
    HudLayerCache<HudWordMarkKey> wordMark;

    void clear() {
        metrics.clear();
        texts.clear();
        dial = {};
        miniMap = {};
        wordMark = {};
    }
};

HudCaches& hudCaches() {
    // Allocated once and never deleted, so no destructor runs at process exit, after Qt is gone.
    // The contents go earlier, with the application object.
    static HudCaches* caches = [] {
        // Fonts are let go while the application still stands.
        qAddPostRoutine([] { hudCaches().clear(); });
        return new HudCaches;
    }();
    return *caches;
}

HudTextMetrics measureHudText(const QString& text, const QFont& font, const QPaintDevice* device) {
    const QFontMetricsF metrics(font, const_cast<QPaintDevice*>(device));
    return {metrics.horizontalAdvance(text), metrics.height(), metrics.ascent(),
            text.isEmpty() ? QRectF() : metrics.boundingRect(text)};
}

HudTextMetrics hudTextMetrics(const QString& text, const QFont& font, const QPaintDevice* device) {
    // Without a device, or off the application's thread, the text is measured anew on each call
    // and the cache is not touched.
    if (!device || !hudCacheThread()) return measureHudText(text, font, device);
    const HudTextMetricsKey key{text, font, device->logicalDpiY(), device->devicePixelRatioF()};
    auto& cache = hudCaches().metrics;
    if (const auto* found = cache.find(key)) return *found;
    return cache.insert(key, measureHudText(text, font, device), 1);
}

QSizeF hudTextSize(const QString& text, const QFont& font, const QPaintDevice* device) {
    const auto metrics = hudTextMetrics(text, font, device);
    return {metrics.advance, metrics.height};
}

// Drawn with its top-left corner at `at`.
void hudText(QPainter& painter, const QString& text, QPointF at, const QFont& font, const QColor& colour) {
    if (text.isEmpty()) return;
    const auto metrics = hudTextMetrics(text, font, painter.device());
    // Qt places text by its baseline, so the ascent is added to the top: with an ascent of 10, a
    // text at y 20 has its baseline at 30.
    const QPointF baseline(at.x(), at.y() + metrics.ascent);
    const auto space = hudDeviceSpace(painter);
    // Large glyphs (the title) Qt fills as outlines, in a way that depends on what it drew
    // before: an image of them would not match a fresh drawing.
    if (!space || !colour.isValid() || metrics.height * space->scale > 64) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(baseline, text);
        return;
    }
    const double k = space->scale;
    const QPointF o = space->offset;
    // The colour goes in without its alpha, so a text that fades keeps its key, and a single image
    // serves the whole fade.
    const HudTextImageKey key{text,       font,        colour.rgb() | 0xff000000u, k, baseline, o, space->dpiX,
                              space->dpiY, painter.renderHints().toInt()};
    auto& cache = hudCaches().texts;
    const HudTextImage* entry = cache.find(key);
    if (!entry) {
        // The glyphs' box and the line's, with room for antialiasing and for glyphs that reach
        // further drawn at the device's scale than measured in logical pixels.
        const double pad = std::max(2.0, 0.1 * metrics.height * k);
        const QRectF box = metrics.ink.united(QRectF(0, -metrics.ascent, metrics.advance, metrics.height))
                               .translated(baseline);
        // The near corner is rounded down and the far one up, so whole pixels cover the padded
        // box. At scale 2 with a pad of 2, a box from 10.3 to 30.2 reaches from 18.6 to 62.4,
        // which makes column 18 and a width of 45.
        const QPoint corner(static_cast<int>(std::floor(box.left() * k + o.x() - pad)),
                            static_cast<int>(std::floor(box.top() * k + o.y() - pad)));
        const QSize extent(static_cast<int>(std::ceil(box.right() * k + o.x() + pad)) - corner.x(),
                           static_cast<int>(std::ceil(box.bottom() * k + o.y() + pad)) - corner.y());
        HudTextImage made{hudCacheImage(extent, *space), corner};
        {
            // The block ends this painter before the image is moved into the cache, as an image
            // must not change hands while it is being painted on.
            QPainter p(&made.image);
            p.setRenderHints(painter.renderHints());
            // Logical points land at k * x + offset - corner. In the example above, 10.3 comes to
            // 20.6 - 18 = 2.6, the same fraction of a pixel as on the target.
            p.setTransform(QTransform(k, 0, 0, k, o.x() - corner.x(), o.y() - corner.y()));
            p.setFont(font);
            p.setPen(QColor::fromRgb(key.colour));
            p.drawText(baseline, text);
        }
        // Read before the move, which leaves `made` without its image.
        const qsizetype bytes = made.image.sizeInBytes();
        entry = &cache.insert(key, std::move(made), bytes);
    }
    hudCacheBlit(painter, entry->image, entry->corner, painter.opacity() * colour.alphaF());
}

// Draws what `draw` paints within `bounds` (logical) through `cache`, re-drawn when `key`
// or the painter's placement changes; straight onto the painter where no image can stand in.
// With `fade`, the layer is drawn opaque and blended at the painter's opacity times `fade`.
template <class Key, class Draw>
void drawHudLayer(QPainter& painter, HudLayerCache<Key>& cache, Key key, QRectF bounds, Draw&& draw,
                  std::optional<double> fade = std::nullopt) {
    const auto space = hudDeviceSpace(painter);
    // `fade` is not applied on this way. A caller that passes one has to deal with a painter
    // without device space itself, as drawTitleWordMark() does.
    if (!space) {
        draw(painter);
        return;
    }
    // With a fade the opacity stays out of the placement, so each step of the fade reuses the
    // image. Without one the painter's opacity is drawn into the image, and the blend below uses
    // 1.
    const double opacity = fade ? 1 : painter.opacity();
    typename HudLayerCache<Key>::Placement placement{*space, bounds, opacity, painter.renderHints().toInt()};
    if (!cache.key || cache.key->first != key || !(cache.key->second == placement)) {
        const double k = space->scale;
        const QPointF o = space->offset;
        const QPoint origin(static_cast<int>(std::floor(bounds.left() * k + o.x())),
                            static_cast<int>(std::floor(bounds.top() * k + o.y())));
        const QSize extent(static_cast<int>(std::ceil(bounds.right() * k + o.x())) - origin.x(),
                           static_cast<int>(std::ceil(bounds.bottom() * k + o.y())) - origin.y());
        // Cleared before drawing, so that an image whose drawing was cut short is never taken for
        // a finished one.
        cache.key.reset();
        // Empty bounds still give an image of one pixel, since a painter cannot work on an image
        // without size.
        cache.image = hudCacheImage(extent.expandedTo(QSize(1, 1)), *space);
        cache.origin = origin;
        {
            // Moved by whole device pixels only, so every edge and glyph keeps its coverage.
            QPainter p(&cache.image);
            p.setRenderHints(painter.renderHints());
            p.setTransform(QTransform(k, 0, 0, k, o.x() - origin.x(), o.y() - origin.y()));
            p.setOpacity(opacity);
            // `draw` uses the same logical coordinates as on the real painter. It may call
            // hudText(), which finds the right resolution on the image.
            draw(p);
        }
        cache.key = std::pair{std::move(key), placement};
    }
    hudCacheBlit(painter, cache.image, cache.origin, fade ? painter.opacity() * *fade : 1);
}

void hudCentredText(QPainter& painter, const QString& text, double midX, double y, const QFont& font,
                    const QColor& colour) {
    const QSizeF size = hudTextSize(text, font, painter.device());
    hudText(painter, text, QPointF(midX - size.width() / 2, y), font, colour);
}

}  // namespace

const VortaneHudResources& VortaneHudResources::shared() {
    // Loaded at first use and kept for the life of the process, so the texts and the unit do not
    // follow a later change of language or system settings. Only the metric system counts as
    // metric; the US and UK systems both give imperial units.
    static const VortaneHudResources resources =
        load(QLocale::system().measurementSystem() != QLocale::MetricSystem);
    return resources;
}

VortaneHudResources VortaneHudResources::load(bool imperial) {
    return {VortaneSpeedUnit::forImperial(imperial), VortaneHudTexts::load(), VortaneHud::makeHelpSections(),
            localized("vortane.help.title"), localized("vortane.help.paused")};
}

VortaneHudColors VortaneHudColors::forPalette(const VortaneGamePalette& p) {
    const bool d = p.dark;
    // Filled by position, so the order here must follow the order of the struct's fields. In each
    // pair the first colour is for the light appearance, the second for the dark one.
    return {hudColor(p.ink),
            hudColor(p.surface),
            hudColor(p.background),
            hudRgb(d, 0x292B38, 0xE6EAF7),
            hudRgb(d, 0xB86830, 0xD8A072),
            hudRgb(d, 0xA45F5A, 0xCE9490),
            hudRgb(d, 0x3A8462, 0x83B69B),
            hudRgb(d, 0x336051, 0x83B69B),
            hudRgb(d, 0x7F5033, 0xD8A072)};
}

// Sets the alpha instead of multiplying it, so a colour's own transparency is lost. A value that
// is not finite gives a fully transparent colour.
QColor vortaneAlpha(const QColor& colour, double alpha) {
    QColor c = colour;
    c.setAlphaF(static_cast<float>(std::clamp(std::isfinite(alpha) ? alpha : 0.0, 0.0, 1.0)));
    return c;
}

QFont vortaneHudFont(const QPaintDevice* device, double pixels, QFont::Weight weight, bool monospaced) {
    QFont font(monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    font.setStyleHint(monospaced ? QFont::Monospace : QFont::SansSerif);
    // At 96 dpi, 11 pixels become 8.25 points, which the device turns back into 11 pixels. The
    // same 96 is used when there is no device or it reports no resolution.
    const double dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96.0;
    // Points of the design are logical pixels.
    font.setPointSizeF(pixels * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

namespace VortaneHudPainter {

const HudAttributes& hudAttributes(const QPaintDevice* device, const QColor& ink) {
    // Main thread only, as all drawing; rebuilt when the appearance changes the ink.
    static std::optional<std::pair<QColor, int>> key;
    static HudAttributes cached;
    const int dpi = device ? device->logicalDpiY() : 96;
    // The returned reference always names this one object, and a call with another ink or
    // resolution overwrites it. Callers that keep a font or colour across calls should copy it.
    if (!key || key->first != ink || key->second != dpi) {
        cached = {vortaneHudFont(device, 11, QFont::Medium), vortaneAlpha(ink, 0.86),
                  vortaneHudFont(device, 9.5, QFont::Normal), vortaneAlpha(ink, 0.62)};
        key = std::pair{ink, dpi};
    }
    return cached;
}

void clearCaches() { hudCaches().clear(); }

namespace {

// The parts' extents in the display's design (logical pixels before any scale).
constexpr double hudMargin = 18, packedMargin = 12, hudGap = 6;
constexpr double statusLineStep = 17;
constexpr double flightModeBelowStatus = 94;  // 112 - 18
constexpr double statusColumnHeight = 114;    // the status lines and the flight mode below them
constexpr double statusReserve = 170;         // the widest status line ("Cruise 250 km/h")
constexpr double keyLineHeight = 13;
constexpr double hintLineStep = 17, hintHeight = 30;
constexpr double dialHalf = 65, dialDesignedRise = 81;
// The lap panel's labels reach at least this far right of the map's square;
// a longer text (a language's "cross the start line") reaches as far as it needs.
constexpr double mapPlate = 9, lapPanelHeight = 60, lapLabelsReach = 78 + 48;
constexpr double designedMapRise = 90;  // from the view's bottom to the square's bottom
constexpr double smallestPackedMap = 56;
// Offsets from the middle of the view, in this order: demo banner, countdown, end banner, restart
// line, coaching text. packedLayout() fills the same order and drawStatusTexts() reads it by
// index.
constexpr std::array<double, 5> designedBannerTops{-120, -90, -18, 12, 70};
constexpr double bannerLineHeight = 20;

// Draws one part in its own space: its anchor at the origin, at the layout's scale.
template <class Draw>
void inHudPart(QPainter& painter, QPointF anchor, double scale, Draw&& draw) {
    painter.save();
    // Moved before it is scaled, so the anchor stays in view coordinates and only the part's own
    // drawing shrinks.
    painter.translate(anchor);
    if (scale != 1) painter.scale(scale, scale);
    draw();
    painter.restore();
}

// Every box must lie inside the view, and no two may overlap. Boxes that only share an edge count
// as apart.
bool partsApart(const std::vector<std::pair<std::string, QRectF>>& boxes, QSizeF size) {
    const QRectF view(QPointF(0, 0), size);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!view.contains(boxes[i].second)) return false;
        for (std::size_t j = i + 1; j < boxes.size(); ++j)
            if (boxes[i].second.intersects(boxes[j].second)) return false;
    }
    return true;
}

// Text widths in design units, before any scale. The banner and lap label values start at a
// minimum and are only ever raised.
struct DisplayWidths {
    double keys = 0, controls = 0, bannerHalf = 100, lapLabels = lapLabelsReach;
};

// Where the craft flies: the middle of the view, which no part of the display may cover.
QRectF craftBox(QSizeF size) {
    // A view of 1000 by 600 gives half sizes of 72 and 30, so the box starts at (428, 270) and
    // measures 144 by 60.
    const double halfWidth = 0.06 * size.width() + 12, halfHeight = 0.04 * size.height() + 6;
    return QRectF(size.width() / 2 - halfWidth, size.height() / 2 - halfHeight, 2 * halfWidth, 2 * halfHeight);
}

// The map's square, its plate and the lap panel below it, as one box.
QRectF mapPartBox(QPointF square, double side, double scale, double lapLabels) {
    // `square` is in view coordinates while side and labels are in design units, so only the
    // latter are scaled. With a side of 100 and labels of 126, the labels decide and the box is
    // 126 + 9 = 135 wide.
    const double width = std::max(side + mapPlate, lapLabels) + mapPlate;
    return QRectF(square.x() - mapPlate * scale, square.y() - mapPlate * scale, width * scale,
                  (side + mapPlate + lapPanelHeight) * scale);
}

void addDisplayBoxes(DisplayLayout& layout, const DisplayWidths& widths, QSizeF size) {
    const double k = layout.scale;
    const auto& tops = layout.bannerTops;
    // One box per group of banners, reaching from the top of its first line to the foot of its
    // last. The designed tops give -120 to -70 above and -18 to 90 below.
    const auto bannerBox = [&](double top, double bottom) {
        return QRectF(layout.banners.x() - widths.bannerHalf * k, layout.banners.y() + top * k, 2 * widths.bannerHalf * k,
                      (bottom - top) * k);
    };
    layout.boxes = {
        {"status", QRectF(layout.status, QSizeF(statusReserve * k, statusColumnHeight * k))},
        {"dial", QRectF(layout.dial - QPointF(dialHalf * k, dialHalf * k), QSizeF(2 * dialHalf * k, 2 * dialHalf * k))},
        {"map", mapPartBox(layout.map, layout.mapSide, k, widths.lapLabels)},
        {"bannersAbove", bannerBox(tops[0], tops[1] + bannerLineHeight)},
        {"bannersBelow", bannerBox(tops[2], tops[4] + bannerLineHeight)},
    };
    // Key lines that are not shown claim no room, which is what gives the smallest views a chance
    // to fit.
    if (layout.keyHelp) {
        layout.boxes.emplace_back("flightKeys", QRectF(layout.flightKeys, QSizeF(widths.keys * k, keyLineHeight * k)));
        layout.boxes.emplace_back(
            "controls", QRectF(layout.controls - QPointF(widths.controls * k, 0), QSizeF(widths.controls * k, hintHeight * k)));
    }
    // The designed banners frame the craft as they are; packed ones are kept off it.
    if (!layout.designed) layout.boxes.emplace_back("craft", craftBox(size));
}

DisplayLayout designedLayout(QSizeF size, const DisplayWidths& widths) {
    DisplayLayout layout;
    const double w = size.width(), h = size.height();
    layout.status = QPointF(hudMargin, hudMargin);
    layout.flightKeys = QPointF(hudMargin, h - 20);
    layout.controls = QPointF(w - hudMargin, hudMargin);
    layout.dial = QPointF(w / 2, h - dialDesignedRise);
    layout.mapSide = VortaneHud::miniMapSide(w);
    // Labels wider than the plate move the map left, so that they end where the plate would.
    const double reach = std::max(layout.mapSide, widths.lapLabels - mapPlate);
    // The square ends 18 + 72 = 90 above the view's bottom. The lap panel takes 60 of that, which
    // leaves 30 free below it.
    layout.map = QPointF(w - reach - hudMargin, h - layout.mapSide - hudMargin - 72);
    layout.banners = QPointF(w / 2, h / 2);
    layout.bannerTops = designedBannerTops;
    addDisplayBoxes(layout, widths, size);
    return layout;
}

// Corners first: status and flight mode top left, the key line bottom left, the hints top
// right, the map bottom right with the dial to its left; the banners in the middle.
DisplayLayout packedLayout(QSizeF size, const DisplayWidths& widths, double k, bool keyHelp, bool stacked) {
    DisplayLayout layout;
    layout.designed = false;
    layout.keyHelp = keyHelp;
    layout.scale = k;
    // All placing is done in design units, in a view enlarged by 1 / k, and `view` turns the
    // results back: at k 0.5 a view 400 wide is laid out as if it were 800.
    const double w = size.width() / k, h = size.height() / k, m = packedMargin;
    const auto view = [k](double x, double y) { return QPointF(x * k, y * k); };
    layout.status = view(m, m);
    layout.flightKeys = view(m, h - m - keyLineHeight);
    layout.controls = view(w - m, m);
    // With the hints shown the right column starts at 12 + 30 + 6 = 48, without them at 12.
    const double columnTop = m + (keyHelp ? hintHeight + hudGap : 0);
    // In a narrow view the dial stands above the map instead of beside it.
    const double mapTop = (stacked ? columnTop + 2 * dialHalf + hudGap : columnTop) + mapPlate;
    // The map takes the height that is left over, within its limits. When even the smallest map
    // does not fit, the boxes overlap and partsApart() turns the layout down. std::clamp needs
    // miniMapSide() to be no less than the lower limit.
    const double side =
        std::clamp(h - m - lapPanelHeight - mapTop, smallestPackedMap, VortaneHud::miniMapSide(w));
    layout.mapSide = side;
    const double mapPart = std::max(side + mapPlate, widths.lapLabels) + mapPlate;
    const double mapLeft = w - m - mapPart;
    layout.map = view(mapLeft + mapPlate, h - m - lapPanelHeight - side);
    // Stacked, the dial sits in the right corner under the hints, with the map below it. Otherwise
    // it stands on the bottom margin, one gap to the left of the map's box.
    layout.dial = stacked ? view(w - m - dialHalf, columnTop + dialHalf) : view(mapLeft - hudGap - dialHalf, h - m - dialHalf);
    layout.banners = view(w / 2, h / 2);
    // The demo and countdown banners just above the craft, the end, restart and coach below it.
    const double craft = craftBox(size).height() / 2 / k + 4;
    // In a view 600 high at scale 1 the craft's half height is 30, and 4 more makes 34, so the
    // tops are -76, -54, 34, 60 and 76. The countdown's line then ends at -34, just clear of the
    // craft.
    layout.bannerTops = {-craft - 2 * bannerLineHeight - 2, -craft - bannerLineHeight, craft, craft + 26, craft + 42};
    addDisplayBoxes(layout, widths, size);
    return layout;
}

}  // namespace

// Each drawing function works the layout out for itself, and they agree because equal input gives
// an equal result. That makes this run several times a frame, so it leans on the cache behind
// hudTextSize().
DisplayLayout displayLayout(const QPaintDevice* device, QSizeF size) {
    DisplayWidths widths;
    const QFont small = vortaneHudFont(device, 9.5, QFont::Normal);
    widths.keys = std::ceil(hudTextSize(hudString(localized("vortane.flight.keys")), small, device).width());
    for (const char* key : {"vortane.controls", "vortane.mouse"})
        widths.controls = std::max(widths.controls, std::ceil(hudTextSize(hudString(localized(key)), small, device).width()));
    // The lap panel's small labels start 4 points left of the map's square.
    const QFont lapLabel = vortaneHudFont(device, 9, QFont::Medium);
    // The record is measured with a time just under 100 minutes, so that shorter ones fit as well.
    for (const std::string& text : {localized("vortane.hud.lap.none"),
                                    localizedFormat("vortane.hud.record", {VortaneHud::formatLapTime(5999.999)})})
        widths.lapLabels = std::max(widths.lapLabels, std::ceil(hudTextSize(hudString(text), lapLabel, device).width()) - 4);
    const QFont banner = vortaneHudFont(device, 15, QFont::DemiBold), end = vortaneHudFont(device, 20, QFont::DemiBold);
    // Half widths, because banners are centred on their anchor. Each text is measured in the font
    // it is later drawn with.
    for (const auto& [key, font] : {std::pair{"vortane.demo.banner", banner}, std::pair{"vortane.hud.rolling", banner},
                                    std::pair{"vortane.complete", end}, std::pair{"vortane.destroyed", end},
                                    std::pair{"vortane.restart", small}})
        widths.bannerHalf = std::max(widths.bannerHalf, std::ceil(hudTextSize(hudString(localized(key)), font, device).width() / 2));
    DisplayLayout designed = designedLayout(size, widths);
    if (partsApart(designed.boxes, size)) return designed;
    // The largest scale at which the packed parts stay apart, down to a half; in a view too
    // small even for that, without the key lines (the help, "h", still lists every key).
    DisplayLayout packed;
    // The nesting sets the preference. The key lines are given up only after all 26 scales from 1
    // to 0.5 have failed, and at each scale the dial beside the map is tried before the stacked
    // one. The 1e-9 keeps the rounding gathered over the steps from losing the last scale.
    for (const bool keyHelp : {true, false})
        for (double k = 1; k >= 0.5 - 1e-9; k -= 0.02)
            for (const bool stacked : {false, true}) {
                packed = packedLayout(size, widths, k, keyHelp, stacked);
                if (partsApart(packed.boxes, size)) return packed;
            }
    // Nothing fitted, so the last attempt is used although its parts overlap: half size, stacked,
    // without key lines.
    return packed;
}

void drawTitleWordMark(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink) {
    const double a = VortaneHud::titleWordMarkOpacity(core.simulation.elapsed);
    if (a <= 0) return;
    const double px = VortaneHud::titleWordMarkSize(size.width());
    const QFont font = Wortmarke::font(px, Wortmarke::brandFontAvailable());
    const QString text = QStringLiteral("Vortane");
    const auto metrics = hudTextMetrics(text, font, painter.device());
    // The line's box is centred on the view; the ascent then leads from its top to the baseline.
    const QPointF baseline(size.width() / 2 - metrics.advance / 2, size.height() / 2 - metrics.height / 2 + metrics.ascent);
    // Its glyphs are filled as outlines, large enough to reach Qt's thread pool: kept while it fades.
    const double pad = 0.1 * metrics.height + 2;
    const QRectF bounds = metrics.ink.united(QRectF(0, -metrics.ascent, metrics.advance, metrics.height))
                              .translated(baseline)
                              .adjusted(-pad, -pad, pad, pad);
    // The mark is drawn opaque and faded only while blending, so neither its key nor its image
    // changes as the opacity falls.
    const QColor opaque = vortaneAlpha(ink, 1);
    const auto drawMark = [&](QPainter& mark) {
        mark.setFont(font);
        mark.setPen(opaque);
        mark.drawText(baseline, text);
    };
    // Drawing straight onto the painter needs the fade in the colour itself, since drawHudLayer()
    // drops it in this case.
    if (!hudDeviceSpace(painter)) {
        painter.setFont(font);
        painter.setPen(vortaneAlpha(ink, a * 0.92));
        painter.drawText(baseline, text);
        return;
    }
    drawHudLayer(painter, hudCaches().wordMark, HudWordMarkKey{font, opaque, baseline}, bounds, drawMark, a * 0.92);
}

void drawStatusTexts(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                     const VortaneHudResources& resources, const std::optional<std::string>& coaching) {
    const auto* device = painter.device();
    const auto& sim = core.simulation;
    const auto& attributes = hudAttributes(device, colors.ink);
    const QFont small = attributes.smallFont;
    const QFont banner = vortaneHudFont(device, 15, QFont::DemiBold);
    const QColor smallColour = attributes.smallColor;
    const QColor bannerColour = vortaneAlpha(colors.ink, 0.88);
    const DisplayLayout layout = displayLayout(device, size);
    const double k = layout.scale;

    // The hints fade with the time elapsed in the run, and they are left out in a layout that has
    // no room for key lines.
    if (const double h = VortaneHud::controlsHintOpacity(sim.elapsed); h > 0 && layout.keyHelp) {
        const QColor hint = vortaneAlpha(colors.ink, 0.62 * h);
        inHudPart(painter, layout.controls, k, [&] {
            double y = 0;
            for (const char* key : {"vortane.controls", "vortane.mouse"}) {
                const QString text = hudString(localized(key));
                const double w = hudTextSize(text, small, device).width();
                // Never past the view's left edge.
                hudText(painter, text, QPointF(-std::min(w, layout.controls.x() / k - hudMargin), y), small, hint);
                y += hintLineStep;
            }
        });
    }
    drawTitleWordMark(painter, core, size, colors.ink);
    const auto texts =
        VortaneHud::statusTexts(sim, core.throttle.targetSpeed, core.demoActive, resources.speedUnit, resources.texts);
    const QColor strong = colors.strong;
    inHudPart(painter, layout.status, k, [&] {
        hudText(painter, hudString(texts.flightMode), QPointF(0, flightModeBelowStatus), banner, bannerColour);
        // The four fixed lines keep their rows, so an optional cruise target lands at 4 * 17 = 68,
        // still above the flight mode at 94.
        double y = 0;
        for (const std::string* line : {&texts.energy, &texts.boost, &texts.weapon, &texts.objective}) {
            hudText(painter, hudString(*line), QPointF(0, y), small, strong);
            y += statusLineStep;
        }
        if (texts.cruiseTarget) hudText(painter, hudString(*texts.cruiseTarget), QPointF(0, y), small, strong);
    });
    if (layout.keyHelp)
        inHudPart(painter, layout.flightKeys, k,
                  [&] { hudText(painter, hudString(localized("vortane.flight.keys")), QPointF(0, 0), small, smallColour); });
    inHudPart(painter, layout.banners, k, [&] {
        const auto& tops = layout.bannerTops;
        if (texts.countdown) hudCentredText(painter, hudString(*texts.countdown), 0, tops[1], banner, bannerColour);
        if (texts.demoBanner) hudCentredText(painter, hudString(*texts.demoBanner), 0, tops[0], banner, bannerColour);
        if (coaching && !coaching->empty()) hudCentredText(painter, hudString(*coaching), 0, tops[4], banner, bannerColour);
        // The restart line appears only together with the end banner and sits directly below it.
        if (texts.endBanner) {
            hudCentredText(painter, hudString(*texts.endBanner), 0, tops[2], vortaneHudFont(device, 20, QFont::DemiBold),
                           vortaneAlpha(colors.ink, 0.92));
            hudCentredText(painter, hudString(localized("vortane.restart")), 0, tops[3], small, smallColour);
        }
    });
}

void drawSpeedDial(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                   const VortaneSpeedUnit& unit) {
    const auto& sim = core.simulation;
    painter.save();
    // Drawn about its centre, at the layout's scale.
    const DisplayLayout layout = displayLayout(painter.device(), size);
    painter.translate(layout.dial);
    if (layout.scale != 1) painter.scale(layout.scale, layout.scale);
    const QPointF c(0, 0);
    const double m = unit.dialMaximum;
    const double cruise = unit.factor * sim.balance.cruiseTargetSpeed;
    const double boost = unit.factor * sim.balance.boostTargetSpeed;
    // The screen's y grows downwards, so the sine is subtracted: angles run counter-clockwise from
    // the right, and a quarter turn points straight up.
    const auto at = [&](double theta, double r) { return QPointF(c.x() + r * std::cos(theta), c.y() - r * std::sin(theta)); };
    const QRectF plateRect(c.x() - 65, c.y() - 65, 130, 130);
    const QPaintDevice* device = painter.device();
    // The plate, its arcs, ticks and labels stay as they are for one unit and palette.
    const auto drawFace = [&](QPainter& face) {
        QPainterPath plate;
        plate.addRoundedRect(plateRect, 9, 9);
        plate.setFillRule(Qt::WindingFill);
        face.fillPath(plate, vortaneAlpha(colors.ink, 0.035));
        const auto arc = [&](double from, double to, const QColor& colour, double width) {
            QPolygonF line;
            for (const double v : VortaneHud::dialArcValues(from, to, m)) line << at(VortaneHud::dialAngle(v, m), 54);
            // Flat caps let the three arcs meet at the cruise and boost speeds without running
            // into each other's colour.
            face.setPen(hudPen(colour, width, Qt::FlatCap));
            face.setBrush(Qt::NoBrush);
            face.drawPolyline(line);
        };
        arc(0, cruise, vortaneAlpha(colors.ink, 0.35), 3);
        arc(cruise, boost, vortaneAlpha(colors.amber, 0.85), 3.6);
        arc(boost, m, vortaneAlpha(colors.red, 0.9), 3.6);
        const QFont tickFont = vortaneHudFont(device, 7.5, QFont::Medium);
        for (const auto& tick : VortaneHud::dialTicks(unit)) {
            const double theta = VortaneHud::dialAngle(tick.value, m);
            face.setPen(hudPen(vortaneAlpha(colors.ink, tick.major ? 0.8 : 0.45), tick.major ? 1.6 : 1, Qt::FlatCap));
            // Ticks start just inside the arc and point to the centre, 8 long for a major one and
            // 4 for a minor one. Only major ones get a label, centred at radius 37.
            face.drawLine(at(theta, 53), at(theta, tick.major ? 45 : 49));
            if (!tick.major) continue;
            const QString label = QString::number(static_cast<long long>(std::llround(tick.value)));
            const QSizeF s = hudTextSize(label, tickFont, device);
            const QPointF p = at(theta, 37);
            hudText(face, label, QPointF(p.x() - s.width() / 2, p.y() - s.height() / 2), tickFont,
                    vortaneAlpha(colors.ink, 0.7));
        }
    };
    // The key holds the colours and speeds the face is drawn with, plus the resolution for its
    // fonts. The bounds are 2 wider than the plate on each side, so its antialiased edge is not
    // cut off.
    drawHudLayer(painter, hudCaches().dial,
                 HudDialKey{unit, cruise, boost, colors.ink, colors.amber, colors.red, device ? device->logicalDpiY() : 0},
                 plateRect.adjusted(-2, -2, 2, 2), drawFace);
    if (const auto target = core.throttle.targetSpeed) {
        const double theta = VortaneHud::dialAngle(unit.factor * *target, m);
        const QPointF base = at(theta, 63);
        // At right angles to the radius, 4.2 to either side. At the top of the dial this is (4.2,
        // 0), so the triangle has a level base at radius 63 and its tip points inwards to 56.
        const QPointF side(4.2 * std::sin(theta), 4.2 * std::cos(theta));
        painter.setPen(Qt::NoPen);
        painter.setBrush(vortaneAlpha(colors.ink, 0.85));
        painter.drawPolygon(QPolygonF{at(theta, 56), base - side, base + side});
    }
    const double v = unit.factor * length(sim.velocity);
    const double theta = VortaneHud::dialAngle(v, m);
    // The needle runs through the hub: a tail of 10 behind the centre and a tip at 44, just short
    // of the major ticks, which end at 45.
    const std::array<QPointF, 2> needle{QPointF(c.x() - 10 * std::cos(theta), c.y() + 10 * std::sin(theta)), at(theta, 44)};
    strokeHudLine(painter, needle, 2.2, vortaneAlpha(colors.ink, 0.95));
    painter.setPen(Qt::NoPen);
    painter.setBrush(vortaneAlpha(colors.ink, 0.95));
    painter.drawEllipse(c, 3.5, 3.5);
    char digits[32];
    // A speed that is not finite never reaches the formatting; the readout chosen below stands in
    // for the digits.
    plainSnprintf(digits, sizeof digits, "%.0f", std::isfinite(v) ? v : 0.0);
    const QFont speedFont = vortaneHudFont(device, 13, QFont::DemiBold);
    const QString speed = QString::fromLatin1(std::isfinite(v) ? digits : VortaneHud::missingReadout);
    const QSizeF s = hudTextSize(speed, speedFont, device);
    hudText(painter, speed, QPointF(c.x() - s.width() / 2, c.y() + 34.56 - s.height() / 2), speedFont, colors.strong);
    painter.restore();
}

void drawSpeedVignette(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors) {
    const double w = size.width(), h = size.height();
    const double r0 = std::min(w, h) * 0.22, r1 = std::max(w, h) * 0.72;
    // Turns away an empty view and also a size that is not a number, which a plain `r1 <= 0` would
    // let through.
    if (!(r1 > 0)) return;
    const QPointF centre(w / 2, h / 2);
    const double speed = length(core.simulation.velocity);
    // From 0.018 at rest to 0.038 at a speed of 42 and above; a speed of 21 gives 0.028. A speed
    // that is not finite counts as full speed.
    const double alpha = 0.018 + 0.02 * std::min(std::isfinite(speed) ? speed / 42 : 1.0, 1.0);
    // Qt would shade the whole frame on its thread pool; the span fill touches only the rim.
    const VortaneSpanTarget spans = vortaneSpanTarget(painter);
    const auto uniform = vortaneUniformScale(painter.deviceTransform());
    if (spans && uniform) {
        const auto& [scale, offset] = *uniform;
        VortaneRadialShade shade;
        shade.centre = centre * scale + offset;
        // The same radius as the gradient's stop at 0.58 further down, so both ways begin to shade
        // at one place. A view of 1000 by 600 has radii 132 and 720, so shading starts at 473.04.
        shade.from = (r0 + 0.58 * (r1 - r0)) * scale;
        shade.to = r1 * scale;
        // Spans bypass the painter, so its opacity has to go into the colour.
        shade.outer = VortaneSpanShade::pixel(vortaneAlpha(colors.ink, alpha), painter.opacity());
        // Its rim runs down both sides of every row: shaded in bands on the span workers too.
        forVortaneSpanBands(*spans.image, spans.clip, [&](QImage& image, const QRect& band) {
            fillVortaneSpanRadial(image, shade, std::numeric_limits<double>::infinity(), band);
        });
        return;
    }
    // From the inner circle (0) to the outer (1), padded beyond the outer one.
    QRadialGradient gradient(centre, r1, centre, r0);
    // Up to this stop the gradient stays fully transparent, which leaves the middle of the view
    // untouched.
    gradient.setColorAt(0.58, vortaneAlpha(colors.surface, 0));
    gradient.setColorAt(1, vortaneAlpha(colors.ink, alpha));
    gradient.setSpread(QGradient::PadSpread);
    painter.fillRect(QRectF(QPointF(0, 0), size), gradient);
}

void drawDamageCracks(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink) {
    const double pulse = core.simulation.playerDamagePulse;
    // Also returns for a pulse that is not a number. Below the threshold the cracks are not drawn
    // at all.
    if (!(pulse > 0.01)) return;
    const double a = std::min(pulse, 1.0);
    // How far the second and third points lie from the start: 17 and 30 for a faint hit, 34 and 48
    // at full pulse.
    const double h = 17 + 17 * a, l = 30 + 18 * a;
    const double midX = size.width() / 2, midY = size.height() / 2;
    const QColor colour = vortaneAlpha(ink, 0.18 + 0.38 * a);
    struct Crack {
        QPointF start;
        double second;
        double third;
    };
    // One crack for each edge of the view, starting 6 inside it. The two numbers are the sideways
    // offsets of its second and third points, whose opposite signs make the kink.
    for (const Crack& crack : {Crack{{6, midY * 0.62}, 8, -5}, Crack{{size.width() - 6, midY * 1.38}, 15, -7},
                               Crack{{midX * 0.6, 6}, 8, -9}, Crack{{midX * 1.4, size.height() - 6}, 15, -11}}) {
        const QPointF s = crack.start;
        // The signs turn every crack towards the middle. At full pulse the left one goes from x 6
        // to 40 and then 54, first 8 down and then 5 above its start.
        const double sx = s.x() < midX ? 1 : -1, sy = s.y() < midY ? 1 : -1;
        const std::array<QPointF, 3> line{s, s + QPointF(h * sx, crack.second * sy), s + QPointF(l * sx, crack.third * sy)};
        strokeHudLine(painter, line, 1.15 + 0.9 * a, colour);
    }
}

namespace {

// The craft arrow on the map: nose direction from the orientation, tip and corner radii.
QPolygonF mapArrow(QPointF q, const VortaneQuaternion& orientation, double tip, double corner) {
    // The nose is the forward axis turned by the orientation, and only its horizontal part counts.
    // Unturned, the angle is pi and the tip lies at (0, -tip), so the arrow points up the map. The
    // corners stand 2.5 radians to either side of the nose.
    const VortaneVector f = rotate({0, 0, 1}, orientation);
    const double theta = std::atan2(f.x, -f.z);
    return {q + QPointF(std::sin(theta), std::cos(theta)) * tip,
            q + QPointF(std::sin(theta + 2.5), std::cos(theta + 2.5)) * corner,
            q + QPointF(std::sin(theta - 2.5), std::cos(theta - 2.5)) * corner};
}

}  // namespace

void drawMiniMap(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                 const VortaneHudResources& resources, const VortaneHud::VortaneLapPanelData& lap) {
    const auto cache = core.trackDerivedCache();
    // Without a usable map the lap panel is not drawn either, as it hangs below the map in the
    // same part.
    if (!cache || cache->mapPoints.size() <= 8) return;
    const auto& sim = core.simulation;
    const auto* device = painter.device();
    const DisplayLayout layout = displayLayout(device, size);
    const double s = layout.mapSide;
    // Drawn from the square's corner, at the layout's scale.
    const QRectF r(0, 0, s, s);
    const auto& map = cache->mapPoints;
    // Map points are in units of the square's side, so they grow with it.
    const auto mapAt = [&](std::size_t i) { return QPointF(r.x() + map[i].x * s, r.y() + map[i].y * s); };
    painter.save();
    painter.translate(layout.map);
    if (layout.scale != 1) painter.scale(layout.scale, layout.scale);
    QPolygonF outline;
    for (std::size_t i = 0; i < map.size(); ++i) outline << mapAt(i);

    // The store is read once; the snapshot is immutable, so nothing is held while drawing.
    const auto track = VortaneTrack::current();
    // Gives `rings` something empty to refer to when there is no track, so the code below needs no
    // second case.
    const std::vector<VortaneRouteRing> noRings;
    const auto& rings = track ? track->rings : noRings;
    const std::int64_t n = VortaneHud::nearestRingIndex(rings, sim.position);
    // The travelled stretch is shown only from ring 3 on. It is capped at the last map point, as
    // there may be more rings than points.
    const std::int64_t progress = n > 2 ? std::min<std::int64_t>(n, static_cast<std::int64_t>(map.size()) - 1) : -1;
    // Plate, track and progress change only with the ring passed; the craft moves over them.
    const auto drawTrack = [&](QPainter& layer) {
        QPainterPath plate;
        plate.addRoundedRect(r.adjusted(-9, -9, 9, 9), 7, 7);
        plate.setFillRule(Qt::WindingFill);
        layer.fillPath(plate, vortaneAlpha(colors.ink, 0.035));
        layer.setBrush(Qt::NoBrush);
        layer.setPen(hudPen(vortaneAlpha(colors.ink, 0.34), 2.4));
        layer.drawPolyline(outline);
        if (progress >= 0) {
            layer.setPen(hudPen(vortaneAlpha(colors.ink, 0.72), 2.4));
            // One more than the index, so the point at `progress` is included: 3 draws the points
            // 0 to 3.
            layer.drawPolyline(outline.mid(0, static_cast<int>(progress) + 1));
        }
        const auto tick = [&](std::int64_t index, double half, const QColor& colour, double width) {
            if (rings.empty()) return;
            // The index is clamped to each list separately, because rings and map points may
            // differ in number.
            const auto ri = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(rings.size()) - 1));
            const auto mi = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(map.size()) - 1));
            const double tx = rings[ri].tangent.x, tz = rings[ri].tangent.z;
            // The lower limit keeps a tangent without a horizontal part from dividing by zero; its
            // tick then shrinks to almost nothing.
            const double c = std::max(std::sqrt(tx * tx + tz * tz), 1e-4);
            const QPointF d(-tz * half / c, tx * half / c);
            layer.setPen(hudPen(colour, width));
            layer.drawLine(mapAt(mi) - d, mapAt(mi) + d);
        };
        if (track) {
            for (const auto t : track->checkpointNodeIndices) tick(t, 3.5, vortaneAlpha(colors.ink, 0.3), 1.4);
            tick(track->startLineRingIndex, 6.5, vortaneAlpha(colors.ink, 0.85), 2.2);
        }
    };
    // Ticks reach 6.5 and the pens half their width past the track's points.
    const QRectF bounds = r.adjusted(-9, -9, 9, 9).united(outline.boundingRect().adjusted(-9, -9, 9, 9));
    drawHudLayer(painter, hudCaches().miniMap, HudMiniMapKey{cache, track, progress, colors.ink}, bounds, drawTrack);
    const VortaneTrackCache::Rect mapRect{r.x(), r.y(), r.width(), r.height()};
    if (sim.raceStarted && core.ghostLap)
        if (const auto ghost = core.ghostLap->sample(sim.raceTime)) {
            // The ghost is sampled at the current race time, so it stands where its own lap was
            // after as many seconds. It is the craft's arrow at nine tenths of the size, in
            // outline only.
            const auto q = cache->miniMapPoint(ghost->position, mapRect);
            painter.setPen(hudPen(vortaneAlpha(colors.ink, 0.45), 1.1));
            painter.drawPolygon(mapArrow(QPointF(q.x, q.y), ghost->orientation, 5.4, 3.78));
        }
    // Found in the part's own coordinates, where the square starts at the origin, as the painter
    // is already moved and scaled.
    const auto q = cache->miniMapPoint(sim.position, mapRect);
    painter.setPen(Qt::NoPen);
    painter.setBrush(vortaneAlpha(colors.ink, 0.92));
    painter.drawPolygon(mapArrow(QPointF(q.x, q.y), sim.orientation, 6, 4.2), Qt::WindingFill);

    const QFont large = vortaneHudFont(device, 15, QFont::DemiBold);
    const QFont small = vortaneHudFont(device, 9, QFont::Medium);
    const QColor smallColour = vortaneAlpha(colors.ink, 0.52);
    const auto panel = VortaneHud::lapPanelLayout(lap, s, r.bottom());
    if (lap.raceStarted) {
        hudText(painter, hudString(VortaneHud::formatLapTime(lap.raceTime)), QPointF(r.x() - 4, panel.timeY), large,
                colors.strong);
        // Completed laps plus one is the lap being driven, so the first lap reads 1.
        hudText(painter, hudString(resources.texts.format("vortane.hud.lap", {lap.lapsCompleted + 1})),
                QPointF(r.x() + 78, panel.timeY + 5), small, smallColour);
    } else {
        hudText(painter, hudString(resources.texts.text("vortane.hud.lap.none")), QPointF(r.x() - 4, panel.timeY), small,
                smallColour);
    }
    // The record needs both a best lap and a row for it in the panel's layout.
    if (lap.bestLap && panel.recordY)
        hudText(painter, hudString(resources.texts.format("vortane.hud.record", {VortaneHud::formatLapTime(*lap.bestLap)})),
                QPointF(r.x() - 4, *panel.recordY), small, smallColour);
    const auto chips = VortaneHud::sectorChips(lap);
    const QFont chipFont = vortaneHudFont(device, 8.5, QFont::Medium);
    for (std::size_t j = 0; j < chips.size(); ++j) {
        const QRectF chip(panel.chipX(j, r.x()), panel.chipY, panel.chipWidth, 13);
        QColor label;
        double fill = 0.1;
        switch (chips[j].tone) {
        case VortaneHud::SectorChip::Tone::gain: label = colors.gain; break;
        case VortaneHud::SectorChip::Tone::loss: label = colors.loss; break;
        case VortaneHud::SectorChip::Tone::time: label = vortaneAlpha(colors.ink, 0.66); break;
        // A sector without a result yet gets a paler label and half the fill.
        case VortaneHud::SectorChip::Tone::pending:
            label = vortaneAlpha(colors.ink, 0.38);
            fill = 0.05;
            break;
        }
        painter.fillRect(chip, vortaneAlpha(colors.ink, fill));
        hudText(painter, hudString(chips[j].label), chip.topLeft() + QPointF(3, 2), chipFont, label);
    }
    painter.restore();
}

namespace {

struct HelpFonts {
    QFont key;
    QFont keySymbolic;
    QFont symbol;
    QFont row;
    QFont title;
    QFont help;
    QFont paused;
};

HelpFonts helpFonts(const QPaintDevice* device) {
    HelpFonts f{vortaneHudFont(device, 11, QFont::Bold),         vortaneHudFont(device, 13, QFont::Medium, false),
                vortaneHudFont(device, 15, QFont::Medium, false), vortaneHudFont(device, 12, QFont::Normal, false),
                vortaneHudFont(device, 10, QFont::DemiBold, false), vortaneHudFont(device, 13, QFont::DemiBold, false),
                vortaneHudFont(device, 10.5, QFont::Normal, false)};
    f.title.setLetterSpacing(QFont::AbsoluteSpacing, 0.9);
    return f;
}

bool hasLetterOrDigit(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

double helpRowKeyWidth(const VortaneHud::HelpRow& row, const QFont& keyFont, const QPaintDevice* device) {
    if (row.symbol) return 21;
    double width = 0;
    // Must add up as drawFlightHelp() steps from cap to cap: caps of 21, 21 and 30 with gaps of 3
    // take 78. A symbol always takes 21.
    for (std::size_t k = 0; k < row.keys.size(); ++k)
        width += keyCapSize(hudString(row.keys[k]), keyFont, 21, 6, device).first + (k ? 3 : 0);
    return width;
}

double helpTextHeight(const QString& text, const QFont& font, double width, const QPaintDevice* device) {
    const QFontMetricsF metrics(font, const_cast<QPaintDevice*>(device));
    // Rounded up, so that the last wrapped line is not cut off. The 400 is only the height offered
    // for measuring.
    return std::ceil(metrics.boundingRect(QRectF(0, 0, width, 400), Qt::TextWordWrap | Qt::AlignLeft, text).height());
}

}  // namespace

std::pair<double, double> keyCapSize(const QString& key, const QFont& font, double minimumWidth, double padding,
                                     const QPaintDevice* device) {
    // A text 10.2 wide with a padding of 6 makes a cap of 11 + 12 = 23, while one 7 wide is raised
    // to the minimum of 21. The second value returned is the padding above and below alone,
    // without the text's height.
    const double w = std::ceil(hudTextSize(key, font, device).width()) + 2 * padding;
    return {std::max(minimumWidth, w), 2 * padding};
}

HelpLayout helpLayout(const QPaintDevice* device, QSizeF size, const std::vector<VortaneHud::HelpSection>& sections,
                      const QString& footer) {
    HelpLayout layout;
    const HelpFonts fonts = helpFonts(device);
    // The panel leaves 16 free on each side and stays between 300 and 760 wide: a view of 1000
    // gives 760, one of 500 gives 468. A view under 300 is narrower than its panel. The 44 taken
    // off next are the inner margins of 22.
    const double w = std::min(std::max(size.width() - 32, 300.0), 760.0);
    const double inner = w - 44;
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < sections.size(); ++i) all.push_back(i);
    if (w >= 600) {
        // The first two sections go to the left column and the others to the right one; with fewer
        // than two sections the right column stays empty. At the full width of 760 each column is
        // (716 - 28) / 2 = 344 wide.
        const std::size_t split = std::min<std::size_t>(2, all.size());
        layout.columns = {{all.begin(), all.begin() + static_cast<std::ptrdiff_t>(split)},
                          {all.begin() + static_cast<std::ptrdiff_t>(split), all.end()}};
        layout.columnWidth = (inner - 28) / 2;
    } else {
        layout.columns = {all};
        layout.columnWidth = inner;
    }
    double tallest = 0;
    for (const auto& column : layout.columns) {
        MeasuredColumn m;
        // All rows of a column share the width of its widest key group, so their texts start at
        // one line.
        for (const auto s : column)
            for (const auto& row : sections[s].rows) m.keyColumn = std::max(m.keyColumn, helpRowKeyWidth(row, fonts.key, device));
        const double textWidth = std::max(layout.columnWidth - m.keyColumn - 12, 60.0);
        for (std::size_t i = 0; i < column.size(); ++i) {
            const auto& section = sections[column[i]];
            // A title takes 17, with 14 more between sections, and a row takes at least the 19 of
            // a key cap plus 6. The gap after a section's last row is taken back below: two rows
            // of one line each give 17 + 25 + 25 - 6 = 61. drawFlightHelp() moves down by the same
            // steps.
            m.height += 17 + (i ? 14 : 0);
            std::vector<double> heights;
            for (const auto& row : section.rows) {
                heights.push_back(helpTextHeight(hudString(row.text), fonts.row, textWidth, device));
                m.height += std::max(heights.back(), 19.0) + 6;
            }
            if (!section.rows.empty()) m.height -= 6;
            m.textHeights.push_back(std::move(heights));
        }
        tallest = std::max(tallest, m.height);
        layout.measured.push_back(std::move(m));
    }
    // A footer that wraps takes its further lines from the panel's height.
    const double footerLine = hudTextSize(QStringLiteral("X"), fonts.paused, device).height();
    layout.footerHeight = footer.isEmpty() ? footerLine : std::max(footerLine, helpTextHeight(footer, fonts.paused, inner, device));
    // The 102 is the 62 above the columns, where drawFlightHelp() starts them, and 40 below them
    // that already count one footer line. Only further footer lines add to it.
    const double natural = tallest + 102 + (layout.footerHeight - footerLine);
    const double h = std::min(natural, size.height() - 16);
    // A natural height of 700 in a view 500 high is drawn 484 high, at a scale of about 0.69. The
    // test for h > 0 keeps a tiny view from giving a zero or negative scale.
    layout.scale = natural > h && h > 0 ? h / natural : 1;
    // `design` is the panel at full size, which may reach beyond the view; `panel` is where it
    // ends up on screen. Drawing happens in the first and is mapped onto the second.
    layout.design = QRectF(std::round(size.width() / 2 - w / 2), std::round(size.height() / 2 - natural / 2), w, natural);
    const double drawnWidth = layout.scale < 1 ? std::round(w * layout.scale) : w;
    layout.panel = QRectF(std::round(size.width() / 2 - drawnWidth / 2), std::round(size.height() / 2 - h / 2),
                          drawnWidth, h);
    return layout;
}

void drawFlightHelp(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                    const VortaneHudResources& resources) {
    if (!core.flightHelpVisible) return;
    const auto* device = painter.device();
    const auto& sections = resources.helpSections;
    const QString paused = hudString(resources.helpPausedText);
    const HelpLayout layout = helpLayout(device, size, sections, paused);
    const HelpFonts fonts = helpFonts(device);
    const QColor& ink = colors.ink;
    const QRectF panel = layout.design;
    painter.save();
    // The transforms act in reverse order: the full-size corner goes to the origin, the panel
    // shrinks there, and then it moves to its place on screen.
    if (layout.scale < 1) {
        painter.translate(layout.panel.topLeft());
        painter.scale(layout.scale, layout.scale);
        painter.translate(-panel.topLeft());
    }
    QPainterPath plate;
    plate.addRoundedRect(panel, 12, 12);
    painter.fillPath(plate, vortaneAlpha(colors.background, 0.97));
    painter.setPen(hudPen(vortaneAlpha(ink, 0.28), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(plate);

    const QFont mark = Wortmarke::font(17, Wortmarke::brandFontAvailable());
    QFont markFont = mark;
    markFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.085);
    const QString name = QStringLiteral("Vortane");
    const QSizeF markSize = hudTextSize(name, markFont, device);
    hudText(painter, name, QPointF(panel.left() + 22, panel.top() + 35 - markSize.height() / 2), markFont,
            vortaneAlpha(ink, 0.92));
    const QString title = hudString(resources.helpTitle);
    const QSizeF titleSize = hudTextSize(title, fonts.help, device);
    hudText(painter, title,
            QPointF(panel.left() + 22 + markSize.width() + 10, panel.top() + 35 - titleSize.height() / 2 + 1), fonts.help,
            vortaneAlpha(ink, 0.62));
    painter.fillRect(QRectF(panel.left() + 22, panel.top() + 52, panel.width() - 44, 1), vortaneAlpha(ink, 0.14));

    for (std::size_t k = 0; k < layout.columns.size(); ++k) {
        const auto& measured = layout.measured[k];
        // The 28 between columns is the gap that helpLayout() took off before halving the width.
        const double x = panel.left() + 22 + (layout.columnWidth + 28) * static_cast<double>(k);
        double y = panel.top() + 62;
        const double textX = x + measured.keyColumn + 12;
        // The width the heights were measured at, or a narrow column's text wraps into the next row.
        const double textWidth = std::max(layout.columnWidth - measured.keyColumn - 12, 60.0);
        for (std::size_t i = 0; i < layout.columns[k].size(); ++i) {
            const auto& section = sections[layout.columns[k][i]];
            if (i) y += 14;
            hudText(painter, hudString(section.title).toUpper(), QPointF(x, y), fonts.title, vortaneAlpha(ink, 0.5));
            y += 17;
            for (std::size_t r = 0; r < section.rows.size(); ++r) {
                const auto& row = section.rows[r];
                const double th = measured.textHeights[i][r];
                // A row is never lower than a cap, and both the caps and the text are centred in
                // its height, so short texts line up with their keys.
                const double rh = std::max(th, 19.0);
                // A symbol row shows only its first entry, centred in the 21 that
                // helpRowKeyWidth() reserved for it and without a cap around it.
                if (row.symbol && !row.keys.empty()) {
                    const QString symbol = hudString(row.keys.front());
                    const QSizeF ss = hudTextSize(symbol, fonts.symbol, device);
                    hudText(painter, symbol, QPointF(x + (21 - ss.width()) / 2, y + (rh - ss.height()) / 2), fonts.symbol,
                            vortaneAlpha(ink, 0.9));
                } else {
                    double capX = x;
                    for (const auto& key : row.keys) {
                        const QString text = hudString(key);
                        const double capW = keyCapSize(text, fonts.key, 21, 6, device).first;
                        const QRectF cap(capX, y + (rh - 19) / 2, capW, 19);
                        QPainterPath capPath;
                        capPath.addRoundedRect(cap, 4.5, 4.5);
                        painter.fillPath(capPath, vortaneAlpha(ink, 0.07));
                        painter.setPen(hudPen(vortaneAlpha(ink, 0.32), 1));
                        painter.setBrush(Qt::NoBrush);
                        painter.drawPath(capPath);
                        // Keys without a letter or digit read better in the text face; sized as above.
                        const QFont& face = hasLetterOrDigit(text) ? fonts.key : fonts.keySymbolic;
                        const QSizeF ks = hudTextSize(text, face, device);
                        hudText(painter, text,
                                QPointF(cap.center().x() - ks.width() / 2, cap.center().y() - ks.height() / 2), face,
                                vortaneAlpha(ink, 0.95));
                        capX += capW + 3;
                    }
                }
                painter.setFont(fonts.row);
                painter.setPen(vortaneAlpha(ink, 0.92));
                // Drawing into a rectangle clips the text, so the box is 2 higher than measured to
                // keep descenders whole.
                painter.drawText(QRectF(textX, y + (rh - th) / 2, textWidth, th + 2), Qt::TextWordWrap | Qt::AlignLeft,
                                 hudString(row.text));
                y += rh + 6;
            }
            // Takes back the gap after the last row, as the measuring did, or the next section
            // would start 6 too low.
            if (!section.rows.empty()) y -= 6;
        }
    }
    painter.setFont(fonts.paused);
    painter.setPen(vortaneAlpha(ink, 0.55));
    // Hung from the panel's bottom edge, so a footer that wraps grows upwards into the height
    // helpLayout() added for it.
    painter.drawText(QRectF(panel.left() + 22, panel.bottom() - 22 - layout.footerHeight + 2, panel.width() - 44,
                            layout.footerHeight + 2),
                     Qt::TextWordWrap | Qt::AlignLeft, paused);
    painter.restore();
}

}  // namespace VortaneHudPainter

}  // namespace tarvello
