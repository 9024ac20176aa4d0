/*
 * Edits the tags and the cover picture held by a MetadataTags object. Edits go straight to that
 * object; its observer then refreshes the pane, which reads the values back into the controls. A
 * cover import begins by taking a token and ends in adoptCover, which hands the token back with
 * the picture, so a late result can be told from a newer intent. CoverDropView draws the well and
 * takes drops, while its keyboard helper uses the same import function. The tags pointer may be
 * null, and the controls then do nothing.
 */
#include "Tarvello/App/Preferences/TagsPane.h"

#include <cstring>

#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"

namespace tarvello {

namespace {

constexpr double wellRadius = 10;

// The round remove mark in the well's corner.
class RemoveCoverButton : public MarkButton {
public:
    // Reachable with Tab, but a click does not move the keyboard focus to it.
    RemoveCoverButton() : MarkButton(24, "a11y.removeCover") { setFocusPolicy(Qt::TabFocus); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // In a button of 24 by 24 the disc is 16 wide, so each arm is 3.2 and the cross measures
        // 6.4 across.
        const QRectF disc = QRectF(rect()).adjusted(4, 4, -4, -4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 128));
        painter.drawEllipse(disc);
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = disc.center();
        const double arm = disc.width() * 0.2;
        painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
        painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
    }
};

// The picture mark of the empty well.
void drawPhotoMark(QPainter& painter, QPointF centre, const QColor& ink) {
    // Pen and brush are restored at the end, so the caller's painter state is unchanged.
    painter.save();
    painter.setPen(QPen(ink, 1.3));
    painter.setBrush(Qt::NoBrush);
    const QRectF frame(centre.x() - 13, centre.y() - 10, 26, 20);
    painter.drawRoundedRect(frame, 3, 3);
    QPainterPath hills;
    hills.moveTo(frame.left() + 3, frame.bottom() - 3);
    hills.lineTo(frame.left() + 10, frame.top() + 9);
    hills.lineTo(frame.left() + 15, frame.bottom() - 7);
    hills.lineTo(frame.left() + 18, frame.top() + 11);
    hills.lineTo(frame.right() - 3, frame.bottom() - 3);
    painter.drawPath(hills);
    painter.drawEllipse(QPointF(frame.right() - 7, frame.top() + 6), 2, 2);
    painter.restore();
}

}  // namespace

// Gives a null image for a missing cover, a size that is not positive or too few bytes, since
// QImage would read past a short buffer. A cover of 100 by 50 needs 20000 bytes at 4 per pixel.
// The product is formed in size_t so that large sizes do not overflow int.
QImage imageOfCover(const CoverPicture& cover) {
    if (!cover || cover->width <= 0 || cover->height <= 0 ||
        cover->pixels.size() < static_cast<std::size_t>(cover->width) * cover->height * 4)
        return {};
    // A QImage made over foreign memory does not own it; copy() detaches the result from the
    // cover's lifetime.
    return QImage(cover->pixels.data(), cover->width, cover->height, cover->width * 4, QImage::Format_RGBA8888).copy();
}

// The counterpart of imageOfCover: rows are packed without gaps, which that function relies on
// when it passes width * 4 as the row length.
CoverPicture coverOfImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    auto picture = std::make_shared<RGBAImage>();
    picture->width = rgba.width();
    picture->height = rgba.height();
    picture->pixels.resize(static_cast<std::size_t>(rgba.width()) * rgba.height() * 4);
    // Copied row by row because a QImage row may be longer than its pixels need. With a width of
    // 100, row 2 starts at byte 800 of the target.
    for (int row = 0; row < rgba.height(); ++row)
        std::memcpy(picture->pixels.data() + static_cast<std::size_t>(row) * rgba.width() * 4, rgba.constScanLine(row),
                    static_cast<std::size_t>(rgba.width()) * 4);
    return picture;
}

// actions_ must be initialised before the body, which copies its callbacks into the keyboard
// helper; the parameter is already moved from by then. The remove button also exists before the
// first resize, which positions it.
CoverDropView::CoverDropView(Actions actions, CoverTastaturzugang::Chooser chooser, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), remove_(new RemoveCoverButton) {
    // The keyboard access first: it marks the well before anything can ask for its accessible form.
    access_ = new CoverTastaturzugang(
        this,
        {actions_.onBeginImport, actions_.onDrop, [this](const QMimeData& data) { return importItems(data); }},
        std::move(chooser));
    setFixedSize(side, side);
    setAcceptDrops(true);
    setToolTip(PreferencePane::text("tags.cover.help"));
    setAccessibleName(PreferencePane::text("tags.cover.drop"));
    remove_->setParent(this);
    // The well reads the picture again after clearing instead of assuming that it is gone.
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (actions_.onClear) actions_.onClear();
        refresh();
    });
    refresh();
}

void CoverDropView::refresh() {
    const CoverPicture cover = actions_.image ? actions_.image() : nullptr;
    // Compares the pointers, not the pixels, so the conversion runs only for a different picture
    // object. Holding on to the shown cover also keeps its address from being reused by a new one.
    if (cover != shownCover_) {
        shownCover_ = cover;
        shown_ = imageOfCover(cover);
    }
    // Follows the converted image, so a cover that could not be converted looks like an empty well
    // and offers no removal.
    remove_->setVisible(!shown_.isNull());
    update();
}

// Drops on the well and imports through the keyboard helper both pass here and so follow the same
// rules.
bool CoverDropView::importItems(const QMimeData& data) {
    return CoverImport::importItems(data, this, actions_.onBeginImport, actions_.onDrop);
}

void CoverDropView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The mark sits in the top trailing corner: on the right normally, on the left in
    // right-to-left layouts.
    const int x = layoutDirection() == Qt::RightToLeft ? 0 : width() - remove_->width();
    remove_->move(x, 0);
}

void CoverDropView::setTargeted(bool targeted) {
    if (isTargeted_ == targeted) return;
    isTargeted_ = targeted;
    update();
}

void CoverDropView::dragEnterEvent(QDragEnterEvent* event) {
    // An enter event left unaccepted makes Qt withhold the drop, so the highlight appears only for
    // data that can be imported.
    if (!CoverImport::offersCover(*event->mimeData())) return;
    event->acceptProposedAction();
    setTargeted(true);
}

void CoverDropView::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void CoverDropView::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight has to be cleared here.
    setTargeted(false);
    if (importItems(*event->mimeData())) event->acceptProposedAction();
}

void CoverDropView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The border colour depends on the focus, so gaining it needs a repaint, and so does losing
    // it.
    update();
}

void CoverDropView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

// Paints the picture or the empty well first and the border last, so the line lies over the
// picture's edge.
void CoverDropView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF well = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(well, wellRadius, wellRadius);
    const QColor ink = resolve(DesignSystem::secondaryInk(), this);

    if (!shown_.isNull()) {
        // Scaled to fill the square and clipped to it.
        const QSizeF filled = QSizeF(shown_.size()).scaled(well.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(well.center().x() - filled.width() / 2, well.center().y() - filled.height() / 2, filled.width(),
                            filled.height());
        // The clip is limited to the picture by save and restore; otherwise it would also apply to
        // the border.
        painter.save();
        painter.setClipPath(shape);
        painter.drawImage(target, shown_);
        painter.restore();
    } else {
        paper_.paint(painter, shape, resolve(DesignSystem::paper(), this), DesignSystem::washiShader(QSizeF(side, side)));
        drawPhotoMark(painter, QPointF(well.center().x(), well.center().y() - 16), withOpacity(ink, 0.4));
        QFont caption = font();
        caption.setPixelSize(11);
        painter.setFont(caption);
        painter.setPen(ink);
        painter.drawText(well.adjusted(8, 66, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         PreferencePane::text("tags.cover.drop"));
    }

    const QColor hairline = withOpacity(resolve(DesignSystem::divider(), this), 0.78);
    // A drag over the well and the keyboard focus share the accent colour; a disabled well drops
    // back to the hairline in either case.
    QColor border = isTargeted_ || hasFocus() ? resolve(DesignSystem::accent(), this) : hairline;
    if (!isEnabled()) border = hairline;
    QPen pen(border);
    if (shown_.isNull()) {
        pen.setWidthF(1.5);
        // Dash lengths count in pen widths, so dividing by 1.5 gives dashes of 6 and gaps of 5
        // units. Flat caps keep the dashes from growing into the gaps.
        pen.setDashPattern({6 / 1.5, 5 / 1.5});
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
    } else {
        pen.setWidthF(1);
    }
    // Inside the rounded square: inset by half the line.
    const double inset = pen.widthF() / 2;
    QPainterPath stroke;
    // The radius shrinks with the inset to keep the curves parallel: 10 becomes 9.25 for the
    // dashed line and 9.5 around a picture.
    stroke.addRoundedRect(well.adjusted(inset, inset, -inset, -inset), wellRadius - inset, wellRadius - inset);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(stroke);
}

TagsPane::TagsPane(PreferencesEnvironment environment, CoverTastaturzugang::Chooser chooser, QWidget* parent)
    : PreferencePane(std::move(environment), parent) {
    // The lambdas below capture this raw pointer, so a non-null tags object must live as long as
    // the pane's controls can call them.
    MetadataTags* tags = this->environment().tags;

    addWidget(new SettingsSectionTitle("prefs.section.tagEmbedding", false));
    auto* enable = new QCheckBox;
    enable->setAccessibleName(text("prefs.tags.enable"));
    connect(enable, &QCheckBox::toggled, this, [tags](bool on) {
        if (tags) tags->setEnabled(on);
    });
    addWidget(group({row(label("prefs.tags.enable"), {enable})}));

    addWidget(new SettingsSectionTitle("prefs.section.tagFields", true));
    CoverDropView::Actions actions;
    actions.image = [tags] { return tags ? tags->coverImage() : nullptr; };
    // The token is taken when an import begins, not when its picture is ready; adoptCover later
    // returns it with the result.
    actions.onBeginImport = [tags]() -> std::uint64_t { return tags ? tags->beginCoverIntent() : 0; };
    actions.onDrop = [this](const QImage& image, std::uint64_t token) { adoptCover(image, token); };
    actions.onClear = [tags] {
        if (tags) tags->removeCover();
    };
    cover_ = new CoverDropView(std::move(actions), std::move(chooser));

    editor_ = new QWidget;
    auto* editorLayout = new QHBoxLayout(editor_);
    editorLayout->setContentsMargins(16, 16, 16, 16);
    editorLayout->setSpacing(20);
    editorLayout->addWidget(cover_, 0, Qt::AlignTop);
    auto* fieldsColumn = new QVBoxLayout;
    fieldsColumn->setSpacing(6);
    fieldsColumn->setAlignment(Qt::AlignVCenter);
    using P = MetadataTags::Property;
    // The order here is the order on screen. A new field needs a row here and a case in both
    // switches, for writing and for reading, because their default branches do nothing.
    const std::pair<P, const char*> rows[] = {
        {P::artist, "tags.field.artist"}, {P::album, "tags.field.album"}, {P::albumArtist, "tags.field.albumArtist"},
        {P::year, "tags.field.year"},     {P::genre, "tags.field.genre"}, {P::work, "tags.field.work"},
        {P::comment, "tags.field.comment"},
    };
    for (const auto& [property, key] : rows) {
        auto* line = new QHBoxLayout;
        QLabel* name = label(key, TextTone::secondary);
        name->setFixedWidth(130);
        name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* field = new QLineEdit;
        field->setAccessibleName(text(key));
        line->addWidget(name);
        line->addWidget(field, 1);
        fieldsColumn->addLayout(line);
        fields_.emplace_back(property, field);
        // textEdited ignores setText, so values filled in by a refresh are not written back to the
        // tags.
        connect(field, &QLineEdit::textEdited, this, [tags, property](const QString& typed) {
            if (!tags) return;
            std::string value = typed.toStdString();
            switch (property) {
                case P::artist: tags->setArtist(std::move(value)); break;
                case P::album: tags->setAlbum(std::move(value)); break;
                case P::albumArtist: tags->setAlbumArtist(std::move(value)); break;
                case P::year: tags->setYear(std::move(value)); break;
                case P::genre: tags->setGenre(std::move(value)); break;
                case P::work: tags->setWork(std::move(value)); break;
                case P::comment: tags->setComment(std::move(value)); break;
                default: break;
            }
        });
    }
    editorLayout->addLayout(fieldsColumn, 1);
    auto* editorRow = new SettingsRow;
    // The editor's layout brings its own margin of 16, so the row adds none.
    editorRow->content()->setContentsMargins(0, 0, 0, 0);
    editorRow->content()->addWidget(editor_, 1);
    addWidget(group({editorRow}));
    // Dims the editor as a whole: when disabled, the cover well changes only its border by itself,
    // and its picture would stay at full strength.
    auto* dimming = new QGraphicsOpacityEffect(editor_);
    editor_->setGraphicsEffect(dimming);

    HoldToResetButton::Options options;
    options.titleKey = "prefs.tags.reset";
    options.tooltipKey = "prefs.tags.reset.tooltip";
    options.windowSecondaryStyle = true;
    reset_ = new HoldToResetButton(options, [this, tags] {
        if (tags) tags->reset();
        refresh();
    });
    auto* resetRow = new QWidget;
    auto* centred = new QHBoxLayout(resetRow);
    centred->setContentsMargins(24, 8, 24, 8);
    centred->addStretch(1);
    centred->addWidget(reset_);
    centred->addStretch(1);
    addWidget(resetRow);

    onRefresh([this, enable, tags, dimming] {
        if (!tags) return;
        {
            // Without the blocker, setChecked would emit toggled and write the value just read
            // back into the tags.
            const QSignalBlocker quiet(enable);
            enable->setChecked(tags->enabled());
        }
        for (const auto& [property, field] : fields_) {
            std::string value;
            switch (property) {
                case P::artist: value = tags->artist(); break;
                case P::album: value = tags->album(); break;
                case P::albumArtist: value = tags->albumArtist(); break;
                case P::year: value = tags->year(); break;
                case P::genre: value = tags->genre(); break;
                case P::work: value = tags->work(); break;
                case P::comment: value = tags->comment(); break;
                default: break;
            }
            // The field being typed in keeps its cursor.
            const QString shown = QString::fromStdString(value);
            if (field->text() != shown) field->setText(shown);
        }
        // Disabling the container also disables the fields and the cover well inside it, while the
        // enable switch above stays usable.
        editor_->setEnabled(tags->enabled());
        dimming->setOpacity(tags->enabled() ? 1.0 : 0.68);
        cover_->refresh();
    });
    if (tags) {
        // Registered last, when the controls and the refresh callback exist. The guarded pointer
        // covers a notification that arrives after the pane is gone. The changed property is
        // ignored, and the whole pane is refreshed.
        QPointer<TagsPane> self(this);
        observation_ = tags->observe([self](MetadataTags::Property) {
            if (self) self->refresh();
        });
    }
}

// Gives null for a property that has no row in the editor.
QLineEdit* TagsPane::field(MetadataTags::Property property) const {
    for (const auto& [each, field] : fields_)
        if (each == property) return field;
    return nullptr;
}

void TagsPane::adoptCover(const QImage& image, std::uint64_t token) {
    MetadataTags* tags = environment().tags;
    if (!tags) return;
    // A newer import or a removal since this one began wins: completeCoverIntent drops it then.
    tags->completeCoverIntent(token, coverOfImage(image));
    // Also right when the result was dropped: the well then finds the same picture as before and
    // keeps its image.
    cover_->refresh();
}

}  // namespace tarvello
