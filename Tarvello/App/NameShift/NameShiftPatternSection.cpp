/*
 * Builds the row for editing a naming pattern: a label, a framed chip field with a placeholder
 * over it, an add-token button, and a block of feedback lines below. Menu picks go through the
 * controller's insert handler into the field, and the field's change signal refreshes the
 * placeholder before it is passed on as patternEdited. The owner pushes state the other way,
 * through the setters for pattern, tokens, date, problems and effect. The controller is held by
 * reference and must outlive the section, whose destructor still writes to it.
 */
#include "Tarvello/App/NameShift/NameShiftPatternSection.h"

#include <QDateTime>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"

namespace tarvello {

namespace {

// The field's rounded ground and its border, thicker while the field has the keyboard.
class PatternFrame : public QWidget {
public:
    explicit PatternFrame(QWidget* parent) : QWidget(parent) {}
    // May stay null; the frame then paints its thin, unfocused border.
    QWidget* focusSource = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool focused = focusSource && focusSource->hasFocus();
        const double stroke = focused ? 2.5 : 1.0;
        // A pen is centred on its path, so insetting by half the stroke keeps the whole border
        // inside the widget: a 2.5 stroke is inset by 1.25 on each side.
        const QRectF inner = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
        QPainterPath path;
        path.addRoundedRect(inner, 6, 6);
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(QPen(focused ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid), stroke));
        painter.drawPath(path);
    }
};

QFont calloutFont(const QFont& base) {
    QFont font = base;
    // pointSizeF() is -1 for a font sized in pixels, so that case takes 11; a 13 point base gives
    // 12.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() - 1 : 11);
    return font;
}

}  // namespace

NameShiftPatternSection::NameShiftPatternSection(NameShiftPatternFieldController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("nameShift.patternSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* label = new QLabel(QString::fromStdString(localized("nameShift.pattern")), this);
    label->setFixedWidth(labelWidth);
    line->addWidget(label);

    auto* frame = new PatternFrame(this);
    frame_ = frame;
    frame_->setMinimumHeight(22);
    auto* inFrame = new QHBoxLayout(frame_);
    inFrame->setContentsMargins(3, 0, 3, 0);
    field_ = new NameShiftPatternField(frame_);
    frame->focusSource = field_;
    inFrame->addWidget(field_);
    // Focus events go to the field and not to the frame around it; the filter lets the section
    // repaint the border when they arrive.
    field_->installEventFilter(this);
    label->setBuddy(field_);
    line->addWidget(frame_, 1);

    // Over the field, ignoring clicks; gone with the first character.
    placeholder_ = new QLabel(frame_);
    // Lets a click on the placeholder text reach the field beneath it.
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->setObjectName("nameShift.pattern.placeholder");
    QPalette muted = placeholder_->palette();
    muted.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    placeholder_->setPalette(muted);
    placeholder_->move(6, 3);

    addButton_ = NameShiftTokenMenus::menuButton(this, NameShiftTokenMenus::Glyph::plus);
    addButton_->setObjectName("nameShift.token.add");
    addButton_->setToolTip(QString::fromStdString(localized("nameShift.token.add")));
    addButton_->setAccessibleName(QString::fromStdString(localized("nameShift.token.add")));
    line->addWidget(addButton_);
    column->addLayout(line);

    feedback_ = new QWidget(this);
    feedback_->setObjectName("nameShift.pattern.feedback");
    // Two callout lines always, so the window keeps still when a problem comes or goes.
    feedback_->setMinimumHeight(2 * QFontMetrics(calloutFont(font())).lineSpacing());
    feedbackLayout_ = new QVBoxLayout(feedback_);
    // The label's width plus the row's spacing of 8, so feedback starts at the frame's left edge.
    feedbackLayout_->setContentsMargins(labelWidth + 8, 0, 0, 0);
    feedbackLayout_->setSpacing(4);
    feedbackLayout_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    column->addWidget(feedback_);

    // The handler is stored in the controller, outside the field's lifetime; the QPointer turns a
    // late call into a no-op once the field is gone.
    controller_.insertHandler = [field = QPointer<NameShiftPatternField>(field_)](const std::string& text) {
        if (field) field->insertToken(text);
    };
    connect(field_, &NameShiftPatternField::patternChanged, this, [this](const QString& pattern) {
        updatePlaceholder();
        Q_EMIT patternEdited(pattern);
    });
    rebuildMenu();
    setProblems({});
    updatePlaceholder();
}

// The handler must not stay behind in the controller after the section it served.
NameShiftPatternSection::~NameShiftPatternSection() { controller_.insertHandler = nullptr; }

QMenu* NameShiftPatternSection::addTokenMenu() const { return addButton_->menu(); }

// setMenu() does not take ownership, so the replaced menu is deleted here. Deletion waits for the
// event loop, which keeps the old menu valid if the rebuild was set off by one of its own actions.
void NameShiftPatternSection::rebuildMenu() {
    QMenu* old = addButton_->menu();
    addButton_->setMenu(NameShiftTokenMenus::addMenu(addButton_, available_,
                                                     [this](const std::string& text) { insertIntoPattern(text); }));
    if (old) old->deleteLater();
}

void NameShiftPatternSection::setPattern(const std::string& pattern) {
    // An owner may hand the edited pattern straight back: equal text skips the load, so the
    // document being typed in is left alone.
    if (field_->currentPattern() != pattern) field_->load(pattern);
    updatePlaceholder();
}

void NameShiftPatternSection::setAvailableTokens(const NameShiftTokenSet& available) {
    // An unchanged set keeps the present menu, unless the button has none yet.
    if (available == available_ && addButton_->menu()) return;
    available_ = available;
    rebuildMenu();
}

// Fades only the frame and what is in it; the field stays editable. The widget owns its effect, so
// setting another one, or null, deletes the previous one.
void NameShiftPatternSection::setInEffect(bool inEffect) {
    if (inEffect) {
        frame_->setGraphicsEffect(nullptr);
        return;
    }
    auto* faded = new QGraphicsOpacityEffect(frame_);
    faded->setOpacity(0.5);
    frame_->setGraphicsEffect(faded);
}

void NameShiftPatternSection::setDate(std::chrono::system_clock::time_point date) {
    date_ = date;
    field_->setDate(date);
    updatePlaceholder();
}

// Does nothing while no handler is set.
void NameShiftPatternSection::insertIntoPattern(const std::string& text) {
    if (controller_.insertHandler) controller_.insertHandler(text);
}

QString NameShiftPatternSection::problemText(const NameShiftPatternProblem& problem) {
    using Case = NameShiftPatternProblem::Case;
    switch (problem.kind) {
    case Case::empty: return QString::fromStdString(localized("nameShift.pattern.empty"));
    case Case::severalNumberings: return QString::fromStdString(localized("nameShift.pattern.severalNumberings"));
    case Case::unknown: return QString::fromStdString(localizedFormat("nameShift.pattern.unknown", {problem.text}));
    }
    return {};
}

// The example date is in local time, as fromSecsSinceEpoch() gives it: 5 March 2024 becomes
// "240305".
QString NameShiftPatternSection::placeholderText(std::chrono::system_clock::time_point date) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const QString day = QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyMMdd"));
    return QString::fromStdString(localizedFormat("nameShift.prompt.pattern", {day.toStdString()}));
}

// The label is in no layout, so it must be resized by hand after each text change. A chip counts
// as a character of the document, so a pattern of one chip already hides the placeholder.
void NameShiftPatternSection::updatePlaceholder() {
    placeholder_->setText(placeholderText(date_));
    placeholder_->adjustSize();
    placeholder_->setVisible(field_->document()->isEmpty());
}

// Rebuilds the lines from scratch, one for each problem in the given order, or the hint alone when
// there are none. An empty pattern is shown in the quieter colour, the other kinds in amber.
void NameShiftPatternSection::setProblems(const std::vector<NameShiftPatternProblem>& problems) {
    // takeAt() hands over the layout item, which does not own its widget, so both are deleted.
    while (QLayoutItem* item = feedbackLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QColor secondary = DesignSystem::secondaryInk().current();
    const QColor caution = DesignSystem::amber().current();
    auto addLine = [&](const QString& text, const QColor& colour, const char* name) {
        auto* line = new QLabel(text, feedback_);
        line->setObjectName(name);
        line->setWordWrap(true);
        line->setFont(calloutFont(font()));
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, colour);
        line->setPalette(palette);
        feedbackLayout_->addWidget(line);
    };
    for (const auto& problem : problems)
        addLine(problemText(problem), problem.kind == NameShiftPatternProblem::Case::empty ? secondary : caution,
                "nameShift.pattern.problem");
    if (problems.empty())
        addLine(QString::fromStdString(localized("nameShift.pattern.hint")), secondary, "nameShift.pattern.hint");
}

// Returns the lines from top to bottom, as setProblems() last built them.
QStringList NameShiftPatternSection::feedbackTexts() const {
    QStringList texts;
    for (int i = 0; i < feedbackLayout_->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(feedbackLayout_->itemAt(i)->widget())) texts << label->text();
    return texts;
}

// Only watches: the base class's result is returned, so the field still handles the event.
// update() merely schedules the repaint, and paintEvent() reads the focus state when it runs.
bool NameShiftPatternSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) frame_->update();
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvello
