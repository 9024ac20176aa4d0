/*
 * Shows the naming rules on the left and, on the right, either a preview of the resulting names or
 * the list of existing files. Edits go to the store, whose observer calls refresh(); that writes
 * the store back into the controls, makes sure there is a plan of the sources, and requests
 * preview rows or rename plans as tasks. Each result is stored with the key it was made for and
 * calls refresh() again, so the display is brought up to date in one place. syncing_ is set while
 * the controls are being written, so that their signals are not taken for edits.
 */
#include "Tarvello/App/NameShift/NameShiftWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/NameShift/NameShiftCheckLine.h"
#include "Tarvello/App/NameShift/NameShiftNameDisplay.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Primitives/NativePopUpButton.h"
#include "Tarvello/App/Settings/SettingsLayout.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/NameShiftPreviewRows.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/NameShift/NameShiftSideBySide.h"

namespace tarvello {

namespace {

QString text(const std::string& key) { return QString::fromStdString(localized(key)); }

// The fixed width is the one the pattern section uses too, so fields line up across both modes.
QLabel* rowLabel(const char* key, QWidget* parent) {
    auto* label = new QLabel(text(key), parent);
    label->setFixedWidth(NameShiftPatternSection::labelWidth);
    return label;
}

// Works on a copy of the widget's own palette, so its other colours stay as they are.
void setWindowTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

}  // namespace

// Both columns and the folder watcher are made before any observer is set, because refresh() uses
// nearly all of these pointers without checking them. Without an AppState the window still works:
// the sources then come from setPreviewSources or are empty, and no file counts as in use.
NameShiftWindow::NameShiftWindow(NameShiftStore& store, AppState* appState, QWidget* parent)
    : QWidget(parent),
      store_(store),
      appState_(appState),
      sourcesTask_(this),
      previewTask_(this),
      // A plan computation runs to its end; only its value is dropped.
      renameTask_(this, false) {
    setObjectName("nameShift");
    setWindowTitle(text("nameShift.title"));
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    auto* left = new QWidget(this);
    left->setFixedWidth(leftColumnWidth);
    buildLeftColumn(left);
    columns->addWidget(left);
    auto* right = new QWidget(this);
    buildRightPane(right);
    columns->addWidget(right, 1);
    // Has to follow buildLeftColumn, since it sets the scroll bar policy of the scroll area made
    // there.
    setAvailableContentSize(std::nullopt);

    outputFolders_ = new QFileSystemWatcher(this);
    outputFoldersChanged_ = new QTimer(this);
    outputFoldersChanged_->setSingleShot(true);
    outputFoldersChanged_->setInterval(250);  // a burst of writes asks once
    // Each change starts the timer afresh, so the plan is asked for 250 ms after the last write of
    // a burst, not after the first.
    connect(outputFolders_, &QFileSystemWatcher::directoryChanged, outputFoldersChanged_, qOverload<>(&QTimer::start));
    connect(outputFoldersChanged_, &QTimer::timeout, this, [this] {
        if (!plan_ || store_.scope() == NameShiftScope::existingFiles) return;
        // The contents of the folders are not part of the inputs that probeSources() compares.
        // Without forgetting the inputs and giving up the running request, it would find nothing
        // changed and keep the old plan.
        plannedInputs_.reset();
        sourcesTask_.cancel();
        refresh();
    });
    store_.setObserver([this] { refresh(); });
    // The set of files in use is part of the rename key, so it is probed before refresh() builds
    // that key. The same order holds for the application and job signals below.
    store_.existingFiles().setObserver([this] {
        probeInUse();
        existing_->refresh();
        refresh();
    });
    if (appState_) {
        connect(appState_, &AppState::propertyChanged, this, [this] {
            probeInUse();
            refresh();
        });
        connect(&appState_->jobManager(), &JobManager::jobsChanged, this, [this] {
            probeInUse();
            refresh();
        });
    }
    // No signal has come yet, so the first state is fetched by hand.
    probeInUse();
    refresh();
}

// The store is held by reference and can outlive the window, and its observers capture this, so
// they are cleared before anything is taken down.
NameShiftWindow::~NameShiftWindow() {
    sourceQuickLook_.closePreviewPanel(true);
    store_.setObserver({});
    store_.existingFiles().setObserver({});
    // The children use the controller and models held here; they go first.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

// ---- Left column

void NameShiftWindow::buildLeftColumn(QWidget* column) {
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* scroll = settingsScroll_ = new QScrollArea(column);
    scroll->setObjectName("nameShift.window.scroll");
    // A frame for what it holds, never a stop of its own: Tab goes to its controls.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* settings = new QWidget(scroll);
    settings->setMinimumHeight(566);
    auto* stack = new QVBoxLayout(settings);
    stack->setContentsMargins(8, 8, 0, 0);
    stack->setSpacing(0);

    auto* group = new SettingsGroup(false, settings);
    auto* scopeRow = new SettingsRow(group);
    using Scope = NativePopUpButton<NameShiftScope>;
    Scope::Config config;
    config.entries = {NativePopUpEntry<NameShiftScope>::option(NameShiftScope::outputs, text("nameShift.scope.outputs")),
                      NativePopUpEntry<NameShiftScope>::option(NameShiftScope::outputsAndSources,
                                                               text("nameShift.scope.outputsAndSources")),
                      NativePopUpEntry<NameShiftScope>::option(NameShiftScope::existingFiles,
                                                               text("nameShift.scope.existingFiles"))};
    // The pop-up keeps no scope of its own: it reads the store and writes to it, and the store's
    // observer then brings the rest of the window in line.
    config.selection = {[this] { return store_.scope(); }, [this](const NameShiftScope& scope) { store_.setScope(scope); }};
    config.accessibilityLabel = text("nameShift.scope");
    scope_ = new Scope(std::move(config), scopeRow);
    scope_->setObjectName("nameShift.scope");
    scopeRow->content()->addWidget(scope_);
    scopeRow->content()->addStretch(1);
    profile_ = new QToolButton(scopeRow);
    profile_->setObjectName("nameShift.profile");
    profile_->setAccessibleName(text("nameShift.profile.menu"));
    profile_->setPopupMode(QToolButton::InstantPopup);
    profile_->setAutoRaise(true);
    profile_->setMaximumWidth(160);
    profile_->setMenu(new QMenu(profile_));
    // The entries are made each time the menu opens, so they show the profiles, the check mark and
    // the modified state of that moment.
    connect(profile_->menu(), &QMenu::aboutToShow, this, &NameShiftWindow::rebuildProfileMenu);
    scopeRow->content()->addWidget(profile_);
    group->addRow(scopeRow);

    auto* optionsRow = new SettingsRow(group);
    // Two pages share this row: 0 is the enable switch, 1 the options for walking through files.
    // syncControls() picks them by index, so the order of the addWidget calls matters.
    options_ = new QStackedWidget(optionsRow);
    auto* enableLine = new QWidget(options_);
    auto* enableLayout = new QHBoxLayout(enableLine);
    enableLayout->setContentsMargins(0, 0, 0, 0);
    auto* enableLabel = new QLabel(text("nameShift.enable"), enableLine);
    enableLabel->setWordWrap(true);
    enableLayout->addWidget(enableLabel, 1);
    enable_ = new QCheckBox(enableLine);
    enable_->setObjectName("nameShift.enable");
    enable_->setAccessibleName(text("nameShift.enable"));
    connect(enable_, &QCheckBox::toggled, this, [this](bool on) {
        // setChecked() emits toggled as well, so without this test every sync would write back to
        // the store.
        if (!syncing_) store_.setEnabled(on);
    });
    enableLayout->addWidget(enable_);
    options_->addWidget(enableLine);
    auto* walkLine = new QWidget(options_);
    walkLine->setAccessibleName(text("nameShift.options.a11y"));
    auto* walkLayout = new QHBoxLayout(walkLine);
    walkLayout->setContentsMargins(0, 0, 0, 0);
    walkLayout->setSpacing(16);
    // The order of the keys is a contract: position 0 is files, 1 folders, 2 subfolders, both
    // where the options are put together below and in syncControls().
    for (const char* key : {"nameShift.option.files", "nameShift.option.folders", "nameShift.option.subfolders"}) {
        auto* box = new QCheckBox(text(key), walkLine);
        box->setObjectName(key);
        walkOptions_.push_back(box);
        walkLayout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this] {
            // During a sync the first box changes while the other two still show old values.
            // Writing then would store a mixture of both states.
            if (syncing_) return;
            store_.existingFiles().setOptions(
                {walkOptions_[0]->isChecked(), walkOptions_[1]->isChecked(), walkOptions_[2]->isChecked()});
        });
    }
    walkLayout->addStretch(1);
    options_->addWidget(walkLine);
    optionsRow->content()->addWidget(options_, 1);
    group->addRow(optionsRow);
    stack->addWidget(group);
    footnote_ = new QLabel(settings);
    footnote_->setObjectName("nameShift.footnote");
    footnote_->setWordWrap(true);
    footnote_->setContentsMargins(16, 4, 16, 8);
    // Room for two lines plus the top and bottom margins, 4 + 8 = 12, so that going from a
    // one-line to a two-line footnote does not push the editor down.
    footnote_->setMinimumHeight(2 * fontMetrics().lineSpacing() + 12);
    setWindowTextColour(footnote_, DesignSystem::secondaryInk().current());
    stack->addWidget(footnote_);

    editor_ = buildRulesEditor(settings);
    stack->addWidget(editor_);
    stack->addStretch(1);
    scroll->setWidget(settings);
    layout->addWidget(scroll, 1);

    auto* footer = new QWidget(column);
    footer->setMinimumHeight(61);
    auto* buttons = new QHBoxLayout(footer);
    buttons->setContentsMargins(20, 14, 12, 15);
    buttons->setSpacing(16);
    start_ = new QPushButton(text("action.start"), footer);
    start_->setObjectName("nameShift.start");
    start_->setToolTip(text("nameShift.start.help"));
    start_->setDefault(true);
    connect(start_, &QPushButton::clicked, this, &NameShiftWindow::start);
    // The shortcut belongs to the whole window and so also works where the button is hidden. The
    // visibility test limits it to the scope of existing files, and start() checks the rest.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(shortcut, &QShortcut::activated, this, [this] {
        if (start_->isVisible()) start();
    });
    buttons->addWidget(start_);
    buttons->addStretch(1);
    HoldToResetButton::Options reset;
    reset.titleKey = "action.reset";
    reset.tooltipKey = "nameShift.reset.help";
    reset.panelSecondaryStyle = true;
    // Resets the store alone; the controls follow through the observer.
    reset_ = new HoldToResetButton(reset, [this] { store_.reset(); }, footer);
    reset_->setObjectName("nameShift.reset");
    buttons->addWidget(reset_);
    layout->addWidget(footer);
}

// Builds both pages of the editor and registers the controls: line edits in texts_, checkboxes in
// checks_, token buttons in tokenButtons_. syncControls() looks them up there by the same keys, so
// a new rule needs an entry in both functions. The helper lambdas capture locals by reference and
// are used during this call alone; the slots they connect capture this and a pointer to the member
// of NameShiftRules they edit.
QWidget* NameShiftWindow::buildRulesEditor(QWidget* parent) {
    auto* group = new SettingsGroup(false, parent);
    group->setObjectName("nameShift.rules");
    auto* modeRow = new SettingsRow(group);
    // The picker holds no mode itself. Its getter is read when syncControls() calls refresh() on
    // it, and its setter goes through editRules() like every other rule control.
    mode_ = new SegmentedPicker(
        {{"edit", text("nameShift.mode.edit")}, {"rebuild", text("nameShift.mode.rebuild")}},
        [this] { return QString(store_.rules().mode == NameShiftNamingMode::rebuild ? "rebuild" : "edit"); },
        [this](const QString& value) {
            editRules([&](NameShiftRules& rules) {
                rules.mode = value == "rebuild" ? NameShiftNamingMode::rebuild : NameShiftNamingMode::edit;
            });
        },
        text("nameShift.mode"), modeRow);
    mode_->setObjectName("nameShift.mode");
    mode_->segment(0)->setObjectName("nameShift.mode.edit");
    mode_->segment(1)->setObjectName("nameShift.mode.rebuild");
    modeRow->content()->addWidget(mode_);
    modeRow->content()->addStretch(1);
    group->addRow(modeRow);

    auto* pagesRow = new SettingsRow(group);
    modePages_ = new QStackedWidget(pagesRow);
    pagesRow->content()->addWidget(modePages_, 1);
    auto* edit = new QWidget(modePages_);
    auto* lines = new QVBoxLayout(edit);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);

    auto field = [&](const char* key, const char* prompt, std::string NameShiftRules::*member, QWidget* owner) {
        auto* line = new QLineEdit(owner);
        line->setObjectName(key);
        line->setPlaceholderText(text(prompt));
        line->setAccessibleName(text(key));
        texts_[key] = line;
        // textEdited fires for typing but not for setText(), so a text written by syncControls()
        // does not come back as an edit.
        connect(line, &QLineEdit::textEdited, this, [this, member](const QString& value) {
            editRules([&](NameShiftRules& rules) { rules.*member = value.toStdString(); });
        });
        return line;
    };
    auto connectCheck = [&](QCheckBox* box, const char* id, bool NameShiftRules::*member) {
        box->setObjectName(id);
        checks_[id] = box;
        // Unlike textEdited, toggled also fires when the program sets the box. The syncing_ test
        // in editRules() stops those calls.
        connect(box, &QCheckBox::toggled, this, [this, member](bool on) {
            editRules([&](NameShiftRules& rules) { rules.*member = on; });
        });
    };
    // Long labels wrap, and the line grows with them.
    auto check = [&](const char* key, const char* id, const char* help, bool NameShiftRules::*member, QWidget* owner,
                     const char* secondary = nullptr) {
        auto* line = new NameShiftCheckLine(text(key), secondary ? text(secondary) : QString(), text(help), owner);
        // The box inside gets the plain id, so the line around it needs a name of its own.
        line->setObjectName(QString::fromUtf8(id) + QStringLiteral(".line"));
        connectCheck(line->box(), id, member);
        return line;
    };
    auto tokenButton = [&](const char* titleKey, std::string NameShiftRules::*member, bool atStart, QWidget* owner) {
        // The button starts with an empty set, which shows its entries disabled; syncControls()
        // puts in menus with the tokens that are really on offer.
        QToolButton* button = NameShiftTokenMenus::insertButton(
            owner, titleKey, {}, atStart, [this, member] { return store_.rules().*member; },
            [this, member](const std::string& value) { editRules([&](NameShiftRules& rules) { rules.*member = value; }); });
        button->setFixedWidth(tokenMenuWidth);
        // syncControls() makes the menu again without knowing this lambda's arguments, so the
        // target and the side are stored on the button for it to read.
        button->setProperty("nameShiftTarget", QString::fromUtf8(titleKey));
        button->setProperty("nameShiftAtStart", atStart);
        tokenButtons_.push_back(button);
        return button;
    };
    auto line = [&]() {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        lines->addLayout(row);
        return row;
    };
    // Checkboxes and the occurrence line sit under the fields, past the labels.
    constexpr int fieldColumn = NameShiftPatternSection::labelWidth + 8;
    // A box layout adds no gap around a spacer item, so the 8 points that separate a label from
    // its field are part of fieldColumn. With them the control starts exactly where the fields
    // start.
    auto indented = [&](QWidget* control) {
        QHBoxLayout* row = line();
        row->addSpacing(fieldColumn);
        row->addWidget(control, 1);
        return row;
    };
    auto divider = [&] { lines->addWidget(new SettingsRowDivider(edit)); };

    auto* remove = line();
    remove->addWidget(rowLabel("nameShift.remove", edit));
    remove->addWidget(field("nameShift.remove", "nameShift.prompt.remove", &NameShiftRules::remove, edit), 1);
    // Keeps the remove field as wide as the fields that have a token menu.
    remove->addWidget(NameShiftTokenMenus::placeholderButton(edit, "nameShift.remove"));
    indented(check("nameShift.ignoreCase", "nameShift.remove.ignoreCase", "nameShift.remove.ignoreCase.help",
                   &NameShiftRules::removeIgnoresCase, edit));
    divider();

    auto* replace = line();
    replace->addWidget(rowLabel("nameShift.replace", edit));
    replace->addWidget(field("nameShift.find", "nameShift.prompt.find", &NameShiftRules::find, edit), 1);
    auto* arrow = new QLabel(QStringLiteral("\u2192"), edit);
    // Decoration only: the two fields carry their own names.
    arrow->setAccessibleName(QStringLiteral(" "));
    setWindowTextColour(arrow, DesignSystem::secondaryInk().current());
    replace->addWidget(arrow);
    replace->addWidget(field("nameShift.replacement", "nameShift.prompt.replacement", &NameShiftRules::replacement, edit), 1);
    replace->addWidget(tokenButton("nameShift.replacement", &NameShiftRules::replacement, false, edit));
    indented(check("nameShift.ignoreCase", "nameShift.replace.ignoreCase", "nameShift.replace.ignoreCase.help",
                   &NameShiftRules::replaceIgnoresCase, edit));
    auto* occurrenceLine = line();
    occurrenceLine->addSpacing(fieldColumn);
    occurrenceLine->addWidget(new QLabel(text("nameShift.occurrence"), edit));
    // The labels below are matched by position: the list must give all, first and last in this
    // order. A shorter list would make at() throw.
    const auto& occurrences = allNameShiftReplaceOccurrences();
    // The picker deals in strings, so an occurrence travels as the number of its enum value and is
    // cast back in the setter.
    auto occurrenceValue = [](NameShiftReplaceOccurrence occurrence) {
        return QString::number(static_cast<int>(occurrence));
    };
    occurrence_ = new SegmentedPicker(
        {{occurrenceValue(occurrences.at(0)), text("nameShift.occurrence.all")},
         {occurrenceValue(occurrences.at(1)), text("nameShift.occurrence.first")},
         {occurrenceValue(occurrences.at(2)), text("nameShift.occurrence.last")}},
        [this, occurrenceValue] { return occurrenceValue(store_.rules().replaceOccurrence); },
        [this](const QString& value) {
            editRules([&](NameShiftRules& rules) {
                rules.replaceOccurrence = static_cast<NameShiftReplaceOccurrence>(value.toInt());
            });
        },
        text("nameShift.occurrence"), edit);
    occurrence_->setObjectName("nameShift.occurrence");
    occurrence_->setToolTip(text("nameShift.occurrence.help"));
    occurrence_->setAccessibleDescription(text("nameShift.occurrence.help"));
    {
        QFont small = occurrence_->font();
        // A font sized in pixels reports a point size of -1. That would become -2 here, which Qt
        // does not accept, so the result is kept at 1 or more.
        small.setPointSizeF(std::max(1.0, small.pointSizeF() - 1));
        int index = 0;
        for (const char* key : {"nameShift.occurrence.all", "nameShift.occurrence.first", "nameShift.occurrence.last"}) {
            occurrence_->segment(index)->setObjectName(key);
            occurrence_->segment(index++)->setFont(small);
        }
    }
    occurrenceLine->addWidget(occurrence_);
    occurrenceLine->addStretch(1);
    // The label is two texts, the example in the secondary colour.
    indented(check("nameShift.bumpVersion", "nameShift.bumpVersion", "nameShift.bumpVersion.help",
                   &NameShiftRules::bumpVersion, edit, "nameShift.bumpVersion.example"));
    divider();

    // Prefix and suffix differ in nothing but their texts, the member and the side: a token goes
    // before the prefix text and after the suffix text.
    for (const auto& [key, prompt, member, atStart] :
         {std::tuple{"nameShift.prefix", "nameShift.prompt.prefix", &NameShiftRules::prefix, true},
          std::tuple{"nameShift.suffix", "nameShift.prompt.suffix", &NameShiftRules::suffix, false}}) {
        auto* row = line();
        row->addWidget(rowLabel(key, edit));
        row->addWidget(field(key, prompt, member, edit), 1);
        row->addWidget(tokenButton(key, member, atStart, edit));
        divider();
    }
    auto* cleanup = line();
    cleanup->addWidget(rowLabel("nameShift.cleanup", edit));
    // A switch without a text of its own: the row's label names it.
    auto* tidy = new QCheckBox(edit);
    tidy->setToolTip(text("nameShift.cleanup.help"));
    tidy->setAccessibleDescription(text("nameShift.cleanup.help"));
    tidy->setAccessibleName(text("nameShift.cleanup"));
    // This box is made without the check() helper, yet it must be registered the same way, because
    // syncControls() looks for it in checks_.
    connectCheck(tidy, "nameShift.cleanup", &NameShiftRules::magicCleanup);
    cleanup->addWidget(tidy);
    cleanup->addStretch(1);
    indented(check("nameShift.spelling", "nameShift.spelling", "nameShift.spelling.help",
                   &NameShiftRules::correctSpelling, edit));
    // Page 0 is editing and page 1, added below, is rebuilding; syncControls() relies on these
    // numbers.
    modePages_->addWidget(edit);

    patternSection_ = new NameShiftPatternSection(patternController_, modePages_);
    connect(patternSection_, &NameShiftPatternSection::patternEdited, this, [this](const QString& pattern) {
        editRules([&](NameShiftRules& rules) { rules.pattern = pattern.toStdString(); });
    });
    modePages_->addWidget(patternSection_);
    group->addRow(pagesRow);
    return group;
}

// ---- Right pane

void NameShiftWindow::buildRightPane(QWidget* pane) {
    // Two pages again: the preview for the output scopes and the view of existing files.
    // syncControls() switches between them by widget, not by index.
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(8, 16, 16, 16);
    right_ = new QStackedWidget(pane);
    layout->addWidget(right_);

    previewPanel_ = new QWidget(right_);
    previewPanel_->setObjectName("nameShift.preview");
    auto* column = new QVBoxLayout(previewPanel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QHBoxLayout* row = addNameShiftListHeader(previewPanel_, column);
    QWidget* header = row->parentWidget();
    QFont caption = font();
    caption.setPointSizeF(std::max(1.0, font().pointSizeF() - 2));
    previewStatus_ = new QLabel(header);
    previewStatus_->setObjectName("nameShift.preview.status");
    previewStatus_->setFont(caption);
    setWindowTextColour(previewStatus_, DesignSystem::secondaryInk().current());
    row->addWidget(previewStatus_);
    previewConflicts_ = new QLabel(header);
    previewConflicts_->setObjectName("nameShift.preview.conflicts");
    previewConflicts_->setFont(caption);
    setWindowTextColour(previewConflicts_, DesignSystem::amber().current());
    row->addWidget(previewConflicts_);

    banner_ = new QWidget(previewPanel_);
    banner_->setObjectName("nameShift.suggestion");
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(28, 0, 24, 0);
    bannerRow->setSpacing(8);
    bannerText_ = new QLabel(banner_);
    bannerText_->setObjectName("nameShift.suggestion.message");
    // With an ignored width a long message cannot widen the window. refresh() shortens the text to
    // the width the label really has.
    bannerText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bannerRow->addWidget(bannerText_, 1);
    bannerApply_ = new QPushButton(banner_);
    bannerApply_->setObjectName("nameShift.suggestion.apply");
    bannerApply_->setFlat(true);
    bannerApply_->setCursor(Qt::PointingHandCursor);
    // The suggestion is asked for at the moment of the click, so one that has since gone out of
    // date or been dismissed does nothing. The dismiss button works the same way.
    connect(bannerApply_, &QPushButton::clicked, this, [this] {
        if (const auto shown = shownSuggestion()) applySuggestion(*shown);
    });
    bannerRow->addWidget(bannerApply_);
    auto* dismiss = new QPushButton(QStringLiteral("\u00D7"), banner_);
    dismiss->setObjectName("nameShift.suggestion.dismiss");
    dismiss->setFlat(true);
    dismiss->setFixedSize(20, 20);
    dismiss->setToolTip(text("nameShift.suggest.dismiss"));
    dismiss->setAccessibleName(text("nameShift.suggest.dismiss"));
    connect(dismiss, &QPushButton::clicked, this, [this] {
        if (const auto shown = shownSuggestion()) dismissSuggestion(*shown);
    });
    bannerRow->addWidget(dismiss);
    banner_->setFixedHeight(38);
    banner_->hide();
    column->addWidget(banner_);

    // Starts empty: showPreviewRows() fills it with the notes that the rows have in common.
    sharedNotesPanel_ = new QWidget(previewPanel_);
    sharedNotesPanel_->setObjectName("nameShift.preview.sharedNotes");
    auto* sharedColumn = new QVBoxLayout(sharedNotesPanel_);
    sharedColumn->setContentsMargins(0, 0, 0, 0);
    sharedColumn->setSpacing(0);
    sharedNotesPanel_->hide();
    column->addWidget(sharedNotesPanel_);
    previewLegend_ = new QLabel(QString::fromStdString(NameShiftInvisibles::legend()), previewPanel_);
    previewLegend_->setObjectName("nameShift.preview.legend");
    previewLegend_->setAccessibleName(text("nameShift.showInvisibles"));
    previewLegend_->setFont(caption);
    previewLegend_->setContentsMargins(16, 0, 16, 4);
    setWindowTextColour(previewLegend_, DesignSystem::secondaryInk().current());
    previewLegend_->hide();
    column->addWidget(previewLegend_);

    // The pages are busy, empty and list, numbered 0, 1 and 2 in the order they are added.
    // refresh() chooses among them by these numbers.
    previewContent_ = new QStackedWidget(previewPanel_);
    auto* busy = new QProgressBar(previewContent_);
    // An empty range turns the bar into a moving indicator without a percentage.
    busy->setRange(0, 0);
    busy->setMaximumSize(80, 8);
    auto* busyPage = new QWidget(previewContent_);
    auto* busyLayout = new QVBoxLayout(busyPage);
    busyLayout->addWidget(busy, 0, Qt::AlignCenter);
    previewContent_->addWidget(busyPage);
    auto* empty = new QWidget(previewContent_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    for (const char* key : {"nameShift.preview.empty", "nameShift.preview.empty.description"}) {
        auto* label = new QLabel(text(key), empty);
        // The key is compared as a std::string because comparing two char pointers would compare
        // addresses, not texts.
        label->setObjectName(key == std::string("nameShift.preview.empty") ? "nameShift.preview.empty.title" : key);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        emptyLayout->addWidget(label);
    }
    emptyLayout->addStretch(1);
    previewContent_->addWidget(empty);
    previewList_ = new QListView(previewContent_);
    previewList_->setObjectName("nameShift.preview.list");
    previewList_->setFrameShape(QFrame::NoFrame);
    // Rows are read, not picked: their texts are selected instead.
    previewList_->setSelectionMode(QAbstractItemView::NoSelection);
    previewList_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The model is a member of the window and the view does not own it, so the view has to be
    // destroyed first. The destructor sees to that.
    previewList_->setModel(&previewModel_);
    previewDelegate_ = new NameShiftPreviewRowDelegate(previewList_);
    previewList_->setItemDelegate(previewDelegate_);
    previewList_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(previewList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = previewList_->indexAt(at);
        // A click below the last row gives an invalid index, and the menu then leaves out the
        // entries that need a row.
        QMenu* menu = previewMenu(index.isValid() ? std::optional(index.row()) : std::nullopt);
        // popup() returns at once, so the menu cannot be deleted here; it deletes itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(previewList_->viewport()->mapToGlobal(at));
    });
    previewPanel_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Covers the header, the notes and the other pages, where there is no row to act on.
    connect(previewPanel_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = previewMenu(std::nullopt);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(previewPanel_->mapToGlobal(at));
    });
    // The preview panel takes its items from the controller through this view, and previewSource()
    // gives it the focus.
    previewResponder_ = new CompletedTasksQuickLookResponderView(previewList_);
    previewResponder_->allowsProgrammaticFocus = true;
    previewResponder_->attach(&sourceQuickLook_);
    previewContent_->addWidget(previewList_);
    column->addWidget(previewContent_, 1);
    right_->addWidget(previewPanel_);

    existing_ = new NameShiftExistingFilesView(store_.existingFiles(), right_);
    right_->addWidget(existing_);
    // A source preview belongs to the preview list: it closes when the list leaves the screen.
    connect(right_, &QStackedWidget::currentChanged, this, [this] {
        if (right_->currentWidget() != previewPanel_) sourceQuickLook_.closePreviewPanel(true);
    });
}

// Minimum and maximum height are set to the same value, so the window can grow in width but not in
// height. With 800 by 600 available, the minimum is 800 by 600, the height stays at 600 and the
// settings may scroll; without a size it is 960 by 627 and the scroll bar is off.
void NameShiftWindow::setAvailableContentSize(std::optional<QSizeF> available) {
    availableSize_ = available;
    const int height = available ? std::min(627, static_cast<int>(available->height())) : 627;
    const int width = available ? std::min(960, static_cast<int>(available->width())) : 960;
    setMinimumSize(width, height);
    setMaximumHeight(height);
    // The settings scroll only where the screen leaves less than the full height.
    settingsScroll_->setVerticalScrollBarPolicy(height < 627 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// ---- State

void NameShiftWindow::editRules(const std::function<void(NameShiftRules&)>& change) {
    // The way in for the rule controls. It changes a copy and stores it whole, so the store sees
    // one complete set of rules for each edit. The change runs before this returns, which is why
    // callers may capture locals by reference.
    if (syncing_) return;
    NameShiftRules rules = store_.rules();
    change(rules);
    store_.setRules(rules);
}

// Copies the store into the controls. syncing_ stays set from the first line to the last, so an
// early return added here would leave the window ignoring all further edits of the rules.
void NameShiftWindow::syncControls() {
    syncing_ = true;
    const auto& rules = store_.rules();
    const bool existing = store_.scope() == NameShiftScope::existingFiles;
    // Uses the enum value as an index, which holds as long as the entries of the pop-up stand in
    // the order of the enum.
    scope_->setCurrentIndex(static_cast<int>(store_.scope()));
    options_->setCurrentIndex(existing ? 1 : 0);
    enable_->setChecked(store_.isEnabled());
    const auto& walk = store_.existingFiles().options();
    walkOptions_[0]->setChecked(walk.files);
    walkOptions_[1]->setChecked(walk.folders);
    walkOptions_[2]->setChecked(walk.subfolders);
    // The tests go from strong to weak: existing files win over everything, then a switch that is
    // off, and only then does it matter whether sources are renamed too.
    const char* footnote = existing                                           ? "nameShift.footnote.existing"
                           : !store_.isEnabled()                              ? "nameShift.footnote.off"
                           : store_.scope() == NameShiftScope::outputsAndSources ? "nameShift.footnote.sources.on"
                                                                              : "nameShift.footnote.on";
    footnote_->setText(text(footnote));

    const NameShiftProfile* selected = store_.selectedProfile();
    QString title = !selected                            ? text("nameShift.profile.menu")
                    : store_.isSelectedProfileModified() ? QString::fromStdString(
                                                               localizedFormat("nameShift.profile.modified", {selected->name}))
                                                         : QString::fromStdString(selected->name);
    // The button is at most 160 wide, so the title is shortened in the middle to 150. The
    // accessible description keeps it in full.
    profile_->setText(fontMetrics().elidedText(title, Qt::ElideMiddle, 150));
    profile_->setAccessibleDescription(title);

    editor_->setEnabled(store_.isInEffect());
    mode_->refresh();
    modePages_->setCurrentIndex(rules.mode == NameShiftNamingMode::rebuild ? 1 : 0);
    const std::map<std::string, const std::string*> values{
        {"nameShift.remove", &rules.remove}, {"nameShift.find", &rules.find},
        {"nameShift.replacement", &rules.replacement}, {"nameShift.prefix", &rules.prefix},
        {"nameShift.suffix", &rules.suffix}};
    // setText() moves the cursor to the end and clears the undo history. The field being typed in
    // already holds the stored text, so comparing first leaves it alone.
    for (const auto& [key, value] : values)
        if (texts_[key]->text().toStdString() != *value) texts_[key]->setText(QString::fromStdString(*value));
    checks_["nameShift.remove.ignoreCase"]->setChecked(rules.removeIgnoresCase);
    checks_["nameShift.replace.ignoreCase"]->setChecked(rules.replaceIgnoresCase);
    checks_["nameShift.bumpVersion"]->setChecked(rules.bumpVersion);
    checks_["nameShift.cleanup"]->setChecked(rules.magicCleanup);
    checks_["nameShift.spelling"]->setChecked(rules.correctSpelling);
    // Spelling is a part of the cleanup: without the cleanup its box is disabled, but its stored
    // value stays and counts again when the cleanup returns.
    checks_["nameShift.spelling"]->setEnabled(rules.magicCleanup);
    occurrence_->refresh();

    // The pattern section and the menus below get the same set, so a token is on offer in both or
    // in neither.
    const auto available = availableTokens();
    patternSection_->setPattern(rules.pattern);
    patternSection_->setProblems(rules.patternProblems());
    patternSection_->setAvailableTokens(available);
    patternSection_->setInEffect(store_.isInEffect());
    // The menus are made again only when the tokens on offer change.
    const bool menusCurrent = menuTokens_ == available;
    menuTokens_ = available;
    for (QToolButton* button : menusCurrent ? std::vector<QToolButton*>{} : tokenButtons_) {
        const std::string target = button->property("nameShiftTarget").toString().toStdString();
        const bool atStart = button->property("nameShiftAtStart").toBool();
        // Any name other than prefix or suffix counts as the replacement. The three uses of
        // tokenButton() give no others, so a fourth target would need a case here.
        std::string NameShiftRules::*member = target == "nameShift.prefix"   ? &NameShiftRules::prefix
                                              : target == "nameShift.suffix" ? &NameShiftRules::suffix
                                                                             : &NameShiftRules::replacement;
        QMenu* old = button->menu();
        // The handler goes through editRules(), which reads the rules when the token is chosen. A
        // menu made long before therefore adds to the text of that moment and not to an old copy.
        button->setMenu(NameShiftTokenMenus::fieldMenu(button, available, [this, member, atStart](NameShiftToken token) {
            editRules([&](NameShiftRules& edited) {
                edited.*member = NameShiftTokenMenus::withToken(edited.*member, token, atStart);
            });
        }));
        // setMenu() does not delete the menu it replaces. Deletion waits for the event loop, so a
        // menu still busy with a click is not destroyed under it.
        if (old) old->deleteLater();
    }

    start_->setVisible(existing);
    start_->setEnabled(canStart());
    reset_->setEnabled(store_.canReset());
    // Leaving the preview page also closes the source preview, through the currentChanged handler
    // of the right pane.
    right_->setCurrentWidget(existing ? static_cast<QWidget*>(existing_) : previewPanel_);
    syncing_ = false;
}

// Existing files get a fixed choice that does not look at the files: times of day, media facts,
// the three dates and the format. In the output scopes the choice depends on the plan, and without
// outputs every token is offered.
NameShiftTokenSet NameShiftWindow::availableTokens() const {
    NameShiftTokenSet set;
    if (store_.scope() == NameShiftScope::existingFiles) {
        for (const auto token : NameShiftToken::allCases())
            if (token.isTimeOfDay() || token.isMediaFact() || token == NameShiftToken::date ||
                token == NameShiftToken::dateISO || token == NameShiftToken::dateDots || token == NameShiftToken::format)
                set.insert(token.kind());
        return set;
    }
    // This runs on each refresh, keystrokes included, and would otherwise ask many outputs for
    // many tokens. A plan does not change once it is made, so its id is enough to know that the
    // answer still holds.
    if (planTokens_ && plan_ && planTokens_->first == plan_->id) return planTokens_->second;
    if (!plan_ || plan_->outputs.empty()) {
        for (const auto token : NameShiftToken::allCases()) set.insert(token.kind());
        return set;
    }
    // One output with a value is enough to offer a token. With ten outputs of which one gives a
    // value, the token is enabled although the other nine have none.
    for (const auto token : NameShiftToken::allCases())
        for (const auto& output : plan_->outputs) {
            // For a media fact it is enough that the output has source audio. The fact itself is
            // not asked for, so it may still turn out to be missing.
            const bool has = token.isMediaFact() ? output.context.sourceAudio.has_value()
                                                 : token.value(output.context).has_value();
            if (has) {
                set.insert(token.kind());
                break;
            }
        }
    planTokens_ = {plan_->id, set};
    return set;
}

// Holds all that the preview rows are made from. The day number is part of it because the rows use
// the current time, so a date in a name goes out of date at midnight.
NameShiftPreviewKey NameShiftWindow::previewKey() const {
    return {plan_ ? std::optional(plan_->id) : std::nullopt, store_.previewRules(), store_.scope(), nameShiftDayNumber()};
}

// The counterpart for existing files. The in-use set, the listed set and the rules used for
// earlier renames belong to it, because each of them goes into the plans or their notes.
NameShiftRenameKey NameShiftWindow::renameKey() const {
    const auto& files = store_.existingFiles();
    return {files.generation(), store_.previewRules(), nameShiftDayNumber(), inUse_, files.renamedWith(), listed_};
}

// Compares the plan alone, not the whole key. After an edit of a rule the old rows still count as
// current, so the list does not flash to the busy page with every keystroke.
bool NameShiftWindow::rowsAreCurrent() const { return plan_ && rowsKey_ && rowsKey_->planID == plan_->id; }

// Stricter than rowsAreCurrent(): any difference in the key makes the plans out of date, and the
// view of existing files then gets an empty list marked as not current.
bool NameShiftWindow::plansAreCurrent() const { return renamePlansKey_ && *renamePlansKey_ == renameKey(); }

// A value given here goes before the sources of the application; an empty optional hands the
// choice back to them.
void NameShiftWindow::setPreviewSources(std::optional<NameShiftPreviewSources> sources) {
    sourcesOverride_ = std::move(sources);
    refresh();
}

void NameShiftWindow::probeSources() {
    // Out of the outputs scopes the last plan stays, and a plan being built is given up.
    if (store_.scope() == NameShiftScope::existingFiles) {
        sourcesTask_.cancel();
        return;
    }
    // The name options can change without the sources changing, and they are part of the result,
    // so both are compared.
    const auto options = OutputPlanner::NameOptions::current();
    std::optional<NameShiftPreviewSources> fetched;
    if (!sourcesOverride_ && appState_) fetched = appState_->nameShiftPreviewSources();
    static const NameShiftPreviewSources noSources;
    // Bound by reference so that a long list is not copied just to be compared. The static empty
    // value gives the reference something lasting when there is neither an override nor an
    // AppState.
    const NameShiftPreviewSources& sources = sourcesOverride_ ? *sourcesOverride_ : fetched ? *fetched : noSources;
    // Compared in place: every keystroke comes by here, and the sources may be many.
    auto unchanged = [&](const NameShiftSourcesInputs& inputs) {
        return inputs.technical == options.technical && inputs.webSafe == options.webSafe && inputs.sources == sources;
    };
    if (plan_ && plannedInputs_ && unchanged(*plannedInputs_)) return;
    // The same request may already be running. Asking again would start it over, and with steady
    // typing it might not get to its end.
    if (const auto& running = sourcesTask_.key(); running && unchanged(running->inputs)) return;
    NameShiftSourcesRequest request;
    request.active = true;
    // Here the sources are copied, because the reference may point to a local that is gone when
    // the task runs.
    request.inputs = {sources, options.technical, options.webSafe};
    // The preview counts as unplanned until the new plan is stored.
    if (plan_) {
        // Without a plan rowsAreCurrent() turns false, so the old rows leave the screen and the
        // busy page shows.
        plan_.reset();
        ++rowsVersion_;
    }
    auto apply = [this, inputs = request.inputs](std::optional<NameShiftPreviewPlan> plan) {
        // A computation that was stopped gives no plan. plannedInputs_ then stays as it was, so
        // the next probe does not take the work for done.
        if (!plan) return;
        plan_ = std::make_shared<const NameShiftPreviewPlan>(std::move(*plan));
        plannedInputs_ = inputs;
        ++rowsVersion_;
        watchOutputFolders();
        // This refresh comes by probeSources() again and stops at the comparison of the inputs,
        // which were stored a moment ago. That is what ends the loop.
        refresh();
    };
    // Without items there is nothing to compute, so the request is settled with an empty plan. It
    // still needs an id of its own, since rows are matched to their plan by id.
    if (request.inputs.sources.items.empty()) {
        NameShiftPreviewPlan empty;
        empty.id = makeUUIDString();
        sourcesTask_.settle(request, std::move(empty), apply);
        return;
    }
    sourcesTask_.request(
        request,
        [sources = request.inputs.sources, options](std::stop_token stop) -> std::optional<NameShiftPreviewPlan> {
            return sources.plan(options, stop);
        },
        apply);
}

// Watches the folders whose contents went into the plan, so that a file appearing there leads to a
// new one. An unchanged list is left alone, and empty lists are not passed on because
// QFileSystemWatcher warns about them.
void NameShiftWindow::watchOutputFolders() {
    QStringList folders;
    if (plan_)
        for (const auto& entry : plan_->existing) folders << QString::fromStdString(entry.first.string());
    if (folders == outputFolders_->directories()) return;
    if (!outputFolders_->directories().isEmpty()) outputFolders_->removePaths(outputFolders_->directories());
    if (!folders.isEmpty()) outputFolders_->addPaths(folders);
}

// In use: what the main window lists or active jobs read (standardized paths),
// and what a reader or a job's protection still holds. A file only listed is
// told apart, so that its row does not blame a job.
void NameShiftWindow::probeInUse() {
    // Outside the scope of existing files both sets stay empty. Otherwise a file in a job goes
    // into the first set alone, a file that is merely listed goes into both, and a file that is
    // neither is left out.
    std::set<std::filesystem::path> inUse, listedOnly;
    if (appState_ && store_.scope() == NameShiftScope::existingFiles) {
        const AppState::PathSet listed = appState_->nameShiftSourcesListed();
        const AppState::PathSet read = appState_->nameShiftSourcesInJobs();
        for (const auto& candidate : store_.existingFiles().candidates()) {
            // The sets of the application hold standardized paths, so the lookup needs one too.
            // The candidate's own path is what gets stored, because the plans are made from the
            // candidates.
            const auto url = NameShiftRenamer::standardized(candidate.url);
            const bool inJob = read.contains(url) || appState_->jobManager().isSourceInUse(candidate.url);
            if (!inJob && !listed.contains(url)) continue;
            inUse.insert(candidate.url);
            if (!inJob) listedOnly.insert(candidate.url);
        }
    }
    if (inUse != inUse_) inUse_ = std::move(inUse);
    if (listedOnly != listed_) listed_ = std::move(listedOnly);
}

// Brings everything in line with the store, in an order that matters: controls first, then the
// plan of the sources, then the requests that depend on it, and last the display. It is called for
// each edit and again by each result, so it must cost little when nothing has changed; the
// comparisons with shownPreview_ and shownPlans_ take care of that.
void NameShiftWindow::refresh() {
    syncControls();
    probeSources();
    const auto scope = store_.scope();
    if (plan_ && scope != NameShiftScope::existingFiles) {
        const auto key = previewKey();
        // The key is captured with the request, so the rows are filed under what they were made
        // from and not under what holds when they arrive.
        auto apply = [this, key](Preview preview) {
            rows_ = std::move(preview.rows);
            suggestion_ = std::move(preview.suggestion);
            rowsShared_ = std::move(preview.shared);
            rowsKey_ = key;
            ++rowsVersion_;
            // The rows were made ready for the list off the main thread.
            showPreviewRows(true, std::move(preview.shown));
            // Only the list has been updated so far. The second pass sets the page, the counts,
            // the banner and the status, and finds the list already shown.
            refresh();
        };
        if (plan_->id == key.planID) {
            if (plan_->outputs.empty()) {
                // A plan without outputs gives no rows, so there is no need to send it to a task.
                previewTask_.settle(key, {}, apply);
            } else {
                const bool sources = scope == NameShiftScope::outputsAndSources;
                // The work captures copies and a shared pointer to the plan, so it touches nothing
                // of the window, and the plan stays alive even if probeSources() drops it
                // meanwhile.
                previewTask_.request(
                    key,
                    [plan = plan_, rules = key.rules, sources](std::stop_token stop) {
                        Preview preview;
                        preview.rows =
                            NameShiftPreviewRows::rows(*plan, rules, std::chrono::system_clock::now(), sources, stop);
                        preview.shared = NameShiftExistingRows::sharedNotes(preview.rows);
                        preview.shown = NameShiftPreviewRowsModel::shownRows(preview.rows, plan.get(), preview.shared);
                        // Suggestions need rules and pair names with results by index. When the
                        // work was stopped early there may be fewer rows than outputs, and the
                        // pairs would not match up.
                        if (!rules || preview.rows.size() != plan->outputs.size()) return preview;
                        std::vector<std::string> names, results(preview.rows.size());
                        names.reserve(plan->outputs.size());
                        for (const auto& output : plan->outputs) names.push_back(output.name);
                        // The results have their full size beforehand and each call writes its own
                        // slot alone, so the calls need no order and no lock.
                        NameShiftSideBySide::forEach(results.size(), [&](std::size_t i) {
                            // The last extension is cut off, so the suggestion looks at the name
                            // itself: "talk.final.mp3" becomes "talk.final".
                            results[i] = std::filesystem::path(preview.rows[i].result).replace_extension().string();
                        });
                        preview.suggestion = NameShiftEngine::suggestion(names, results, *rules);
                        return preview;
                    },
                    apply);
            }
        }
    }
    if (scope == NameShiftScope::existingFiles) {
        const auto key = renameKey();
        auto& files = store_.existingFiles();
        // Reading media facts costs time, so they are asked for only when a token in the rules
        // needs them.
        const bool facts = key.rules && key.rules->usesMediaFactTokens();
        // Takes three functions: the work on copies, a handler that stores the plans for their
        // key, and one that keeps the media facts even when the plans come too late to be used.
        renameTask_.request(
            key,
            [key, candidates = files.candidates(), cache = files.mediaFactsCache(), facts](std::stop_token) {
                auto planned = NameShiftExistingFiles::plans(candidates, cache, key.inUse, key.rules,
                                                             std::chrono::system_clock::now(), key.renamedWith, facts);
                // Planning gets one set for all files in use. This step then marks those that are
                // merely listed, so their rows give the right reason.
                NameShiftExistingRows::markListed(planned.plans, candidates, key.listed);
                return planned;
            },
            [this, key](NameShiftExistingFiles::Planned planned) {
                renamePlans_ = std::move(planned.plans);
                // Stored together with the plans, because start() reads the rules from this key.
                renamePlansKey_ = key;
                ++plansVersion_;
                refresh();
            },
            [this, facts](const NameShiftExistingFiles::Planned& planned) {
                if (!facts) return;
                // Facts probed for a stale key still hold for their files.
                auto cache = store_.existingFiles().mediaFactsCache();
                // Merged into the cache as it is now, not into the copy the task began with, so
                // facts that were added in the meantime are kept. For an id in both, the new fact
                // wins.
                for (const auto& [id, fact] : planned.cache) cache[id] = fact;
                store_.existingFiles().storeMediaFactsCache(std::move(cache));
            });
    }

    // The rows stay on screen for the same plan until new ones arrive.
    const bool current = rowsAreCurrent();
    // The view of existing files holds this setting for both lists, so the preview asks it there.
    previewModel_.setShowsInvisibles(existing_->showsInvisibles());
    if (existing_->showsInvisibles()) previewDelegate_->closeSelectableText();
    // A keystroke that leaves the shown rows as they are rebuilds nothing.
    const std::tuple<bool, std::uint64_t> preview{current, rowsVersion_};
    // Reached when the rows were not handed over ready-made, as when the plan has been dropped.
    // After a result the two values already agree and this does nothing.
    if (shownPreview_ != preview) showPreviewRows(current, std::nullopt);
    previewLegend_->setVisible(current && !rows_.empty() && existing_->showsInvisibles());
    previewContent_->setCurrentIndex(!current ? 0 : rows_.empty() ? 1 : 2);
    previewStatus_->setText(previewStatus());
    // Counts rows, not notes: a row with two conflicts adds 1.
    int conflicts = 0;
    if (current)
        for (const auto& row : rows_)
            conflicts += std::any_of(row.notes.begin(), row.notes.end(), NameShiftExistingRows::isConflict) ? 1 : 0;
    previewConflicts_->setVisible(conflicts > 0);
    const auto shown = shownSuggestion();
    banner_->setVisible(shown.has_value());
    if (shown) {
        // The width may still be tiny before the first layout, so the text is fitted to at least
        // 80.
        bannerText_->setText(bannerText_->fontMetrics().elidedText(QString::fromStdString(suggestionMessage(*shown)),
                                                                   Qt::ElideMiddle, std::max(80, bannerText_->width())));
        bannerApply_->setText(text(shown->kind.kind == NameShiftSuggestion::Kind::Case::enableCleanup
                                       ? "nameShift.suggest.cleanupAction"
                                       : "nameShift.suggest.remove"));
    }
    previewConflicts_->setText(QStringLiteral("\u26A0 ") +
                               QString::fromStdString(localizedFormat("nameShift.preview.conflictCount", {std::int64_t{conflicts}})));
    const bool plansCurrent = plansAreCurrent();
    const auto& rules = store_.rules();
    // Rules without effect deserve a hint in edit mode only; when rebuilding, the flag stays
    // false.
    const bool noEffect = rules.hasNoEffect() && rules.mode == NameShiftNamingMode::edit;
    const std::tuple<bool, std::uint64_t, bool> shownPlans{plansCurrent, plansVersion_, noEffect};
    // Setting the plans makes the list anew, so it is done only when their currency, their version
    // or the hint has changed.
    if (shownPlans_ != shownPlans) {
        shownPlans_ = shownPlans;
        existing_->setPlans(plansCurrent ? renamePlans_ : std::vector<NameShiftRenamePlan>{}, plansCurrent, noEffect);
    }
    start_->setEnabled(canStart());
}

// Given finished rows it moves them into the model; without them the model works them out from
// rows_. The shown state is recorded first, so the refresh that follows does not do the same work
// again.
void NameShiftWindow::showPreviewRows(bool current, std::optional<std::vector<NameShiftExistingRows::Row>> shown) {
    shownPreview_ = std::tuple{current, rowsVersion_};
    if (!current)
        previewModel_.replaceRows({});
    else if (shown)
        previewModel_.replaceRows(std::move(*shown));
    else
        previewModel_.update(rows_, plan_.get(), rowsShared_);
    // The labels are made again from scratch. Deleting a widget also takes it out of its layout,
    // so the new ones do not line up behind the old.
    qDeleteAll(sharedNotesPanel_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly));
    if (current)
        for (const auto& note : rowsShared_) {
            auto* label = new QLabel(QString::fromStdString(NameShiftTexts::noteText(note)), sharedNotesPanel_);
            label->setObjectName("nameShift.preview.sharedNote");
            label->setWordWrap(true);
            label->setFont(previewStatus_->font());
            label->setContentsMargins(16, 0, 16, 8);
            setWindowTextColour(label, DesignSystem::secondaryInk().current());
            sharedNotesPanel_->layout()->addWidget(label);
        }
    sharedNotesPanel_->setVisible(current && !rowsShared_.empty());
}

// Chooses one message: nothing while the rows are out of date, then rules without effect, then
// rules that match no name, and otherwise the counts. With 12 rows of which 5 have a new name, it
// gives 12 outputs and 5 renamed.
QString NameShiftWindow::previewStatus() const {
    if (!rowsAreCurrent()) return {};
    const auto& rules = store_.rules();
    if (store_.isInEffect()) {
        if (rules.hasNoEffect() && rules.mode == NameShiftNamingMode::edit) return text("nameShift.preview.noRules");
        // all_of is true for an empty list, so without the first test a preview without rows would
        // claim that nothing matched.
        if (!rows_.empty() && std::all_of(rows_.begin(), rows_.end(), [](const auto& row) { return row.result == row.original; }))
            return text("nameShift.preview.noMatch");
    }
    if (rows_.empty()) return {};
    const auto renamed = std::count_if(rows_.begin(), rows_.end(), [](const auto& row) { return row.result != row.original; });
    return QString::fromStdString(localizedFormat("nameShift.preview.outputs", {std::int64_t(rows_.size())}) + " \u00B7 " +
                                  localizedFormat("nameShift.preview.renamed", {std::int64_t(renamed)}));
}

// Asks for plans with at least one real rename and for a list that is neither being read nor being
// renamed. The plans need not match the present key; start() uses the rules they were made with.
bool NameShiftWindow::canStart() const {
    const auto& files = store_.existingFiles();
    return !files.isEnumerating() && !files.isRunning() && renamePlansKey_ &&
           std::any_of(renamePlans_.begin(), renamePlans_.end(), [](const auto& plan) {
               return plan.decision.kind == NameShiftRenamePlan::Decision::Case::rename;
           });
}

void NameShiftWindow::start() {
    // The keyboard shortcut gets here without looking at whether the button is enabled, so the
    // condition is checked again.
    if (!canStart()) return;
    // The rules these plans were made with, so that each renamed item records
    // the rules that gave it its name, even when the rules changed since.
    const NameShiftRules rules = renamePlansKey_->rules.value_or(store_.rules());
    store_.existingFiles().rename(renamePlans_, rules);
}

std::vector<NameShiftPreviewRow::Note> NameShiftWindow::sharedPreviewNotes() const {
    return rowsAreCurrent() ? rowsShared_ : std::vector<NameShiftPreviewRow::Note>{};
}

// The caller shows the menu and arranges its deletion. The row is checked against rows_ because
// the list can still hold a position that the rows no longer have.
QMenu* NameShiftWindow::previewMenu(std::optional<int> row) {
    auto* menu = new QMenu(this);
    if (row && rowsAreCurrent() && *row >= 0 && static_cast<std::size_t>(*row) < rows_.size()) {
        const NameShiftPreviewRow& preview = rows_[static_cast<std::size_t>(*row)];
        QAction* copy = menu->addAction(text("nameShift.copyNewName"));
        copy->setObjectName("nameShift.copyNewName");
        // The name is copied into the handler: the rows may be replaced while the menu is open,
        // and a reference into them would dangle.
        connect(copy, &QAction::triggered, this, [name = preview.result] {
            QApplication::clipboard()->clear();
            QApplication::clipboard()->setText(QString::fromStdString(name));
        });
        const auto id = static_cast<std::size_t>(preview.id);
        // The row's id is an index into the sources of the plan. It may be negative or lead to an
        // empty entry, and then there is no source to look at and the entry is left out.
        if (plan_ && preview.id >= 0 && id < plan_->sources.size() && plan_->sources[id]) {
            const std::filesystem::path url = plan_->sources[id]->url;
            QAction* look = menu->addAction(
                QString::fromStdString(localizedFormat("nameShift.quickLook.source", {url.filename().string()})));
            look->setObjectName("nameShift.quickLook.source");
            connect(look, &QAction::triggered, this, [this, url] { previewSource(url); });
        }
        menu->addSeparator();
    }
    QAction* invisibles = menu->addAction(text("nameShift.showInvisibles"));
    invisibles->setObjectName("nameShift.showInvisibles");
    invisibles->setCheckable(true);
    invisibles->setChecked(existing_->showsInvisibles());
    connect(invisibles, &QAction::toggled, this, [this](bool on) {
        existing_->setShowsInvisibles(on);
        // The setting is not part of the store, so no observer reports it and the refresh has to
        // be called here.
        refresh();
    });
    return menu;
}

void NameShiftWindow::previewSource(const std::filesystem::path& url) {
    sourceQuickLook_.selectsFirstItemOnToggle = false;
    sourceQuickLook_.setItems({url}, 0, true);
    // The view can take the focus only once it is in a window.
    if (previewResponder_->window()) previewResponder_->becomeFirstResponder();
    // An open panel already shows the new item, and toggling would close it.
    if (SharedPreviewPanel* panel = SharedPreviewPanel::existing(); panel && panel->isVisible()) return;
    sourceQuickLook_.togglePreview();
}

// ---- Suggestion

std::string NameShiftWindow::suggestionKey(const NameShiftSuggestion::Kind& kind) {
    using Case = NameShiftSuggestion::Kind::Case;
    // Escaping quotes and backslashes keeps different texts from giving the same key: a"b becomes
    // removeCommonPrefix("a\"b").
    auto quoted = [&](const char* name) {
        std::string escaped;
        for (const char c : kind.text) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return std::string(name) + "(\"" + escaped + "\")";
    };
    switch (kind.kind) {
    case Case::removeCommonPrefix: return quoted("removeCommonPrefix");
    case Case::removeCommonEnding: return quoted("removeCommonEnding");
    case Case::enableCleanup: return "enableCleanup";
    }
    return {};
}

std::string NameShiftWindow::suggestionMessage(const NameShiftSuggestion& suggestion) {
    using Case = NameShiftSuggestion::Kind::Case;
    switch (suggestion.kind.kind) {
    case Case::removeCommonPrefix:
        return localizedFormat("nameShift.suggest.prefix", {suggestion.fileCount, suggestion.kind.text});
    case Case::removeCommonEnding:
        return localizedFormat("nameShift.suggest.ending", {suggestion.fileCount, suggestion.kind.text});
    case Case::enableCleanup: return localizedFormat("nameShift.suggest.cleanup", {suggestion.fileCount});
    }
    return {};
}

// The one test for whether a suggestion may be seen. The banner and both of its buttons use it, so
// what can be clicked is what is shown.
std::optional<NameShiftSuggestion> NameShiftWindow::shownSuggestion() const {
    if (!rowsAreCurrent() || !suggestion_ || !store_.isInEffect()) return std::nullopt;
    if (store_.scope() == NameShiftScope::existingFiles) return std::nullopt;
    if (dismissedSuggestions_.contains(suggestionKey(suggestion_->kind))) return std::nullopt;
    return suggestion_;
}

// A common prefix and a common ending both go into the remove text and replace what stands there.
// The banner follows when the store reports the change.
void NameShiftWindow::applySuggestion(const NameShiftSuggestion& suggestion) {
    NameShiftRules rules = store_.rules();
    if (suggestion.kind.kind == NameShiftSuggestion::Kind::Case::enableCleanup)
        rules.magicCleanup = true;
    else
        rules.remove = suggestion.kind.text;
    store_.setRules(rules);
}

void NameShiftWindow::dismissSuggestion(const NameShiftSuggestion& suggestion) {
    // Remembers the kind and the text but not the number of files. The same prefix found in 8
    // files instead of 5 stays dismissed, while a different prefix is suggested again.
    dismissedSuggestions_.insert(suggestionKey(suggestion.kind));
    refresh();
}

// ---- Profiles

void NameShiftWindow::rebuildProfileMenu() {
    QMenu* menu = profile_->menu();
    // Deletes the actions that the menu owns, and their connections with them.
    menu->clear();
    for (const auto& profile : store_.profiles()) {
        QAction* item = menu->addAction(QString::fromStdString(profile.name));
        item->setCheckable(true);
        item->setChecked(store_.selectedProfileID() == profile.id);
        // Handlers take the id by value, because the list of profiles may change before they run.
        connect(item, &QAction::triggered, this, [this, id = profile.id] { store_.applyProfile(id); });
    }
    if (!store_.profiles().empty()) menu->addSeparator();
    QAction* save = menu->addAction(text("nameShift.profile.save"));
    save->setObjectName("nameShift.profile.save");
    connect(save, &QAction::triggered, this, [this] { askProfileName(std::nullopt); });
    // Updating, renaming and deleting need a selected profile; without one, saving is the last
    // entry.
    if (const NameShiftProfile* selected = store_.selectedProfile()) {
        QAction* update = menu->addAction(QString::fromStdString(localizedFormat("nameShift.profile.update", {selected->name})));
        update->setObjectName("nameShift.profile.update");
        update->setEnabled(store_.isSelectedProfileModified());
        connect(update, &QAction::triggered, this, [this] { store_.updateSelectedProfile(); });
        QAction* rename = menu->addAction(QString::fromStdString(localizedFormat("nameShift.profile.rename", {selected->name})));
        rename->setObjectName("nameShift.profile.rename");
        connect(rename, &QAction::triggered, this, [this, id = selected->id] { askProfileName(id); });
        QAction* remove = menu->addAction(QString::fromStdString(localizedFormat("nameShift.profile.delete", {selected->name})));
        remove->setObjectName("nameShift.profile.delete");
        // The question is opened without blocking, so the selection can change before it is
        // answered. The copied id makes sure that the profile named in the question is the one
        // deleted.
        connect(remove, &QAction::triggered, this, [this, id = selected->id, name = selected->name] {
            auto* confirm = new QMessageBox(QMessageBox::Warning,
                                            QString::fromStdString(localizedFormat("nameShift.profile.deleteTitle", {name})),
                                            text("nameShift.profile.deleteMessage"), QMessageBox::Cancel, this);
            QPushButton* destroy = confirm->addButton(text("nameShift.profile.deleteAction"), QMessageBox::DestructiveRole);
            confirm->setAttribute(Qt::WA_DeleteOnClose);
            connect(destroy, &QPushButton::clicked, this, [this, id] { store_.deleteProfile(id); });
            confirm->open();
        });
    }
}

// One dialog for two tasks: with an id it renames that profile, without one it saves a new
// profile. It does not block, so the rest happens in the handlers below.
void NameShiftWindow::askProfileName(std::optional<std::string> renaming) {
    auto* dialog = new QInputDialog(this);
    dialog->setObjectName("nameShift.profile.name");
    dialog->setWindowTitle(text(renaming ? "nameShift.profile.renameTitle" : "nameShift.profile.saveTitle"));
    dialog->setLabelText(text("nameShift.profile.name"));
    dialog->setOkButtonText(text(renaming ? "nameShift.profile.renameAction" : "nameShift.profile.saveAction"));
    dialog->setCancelButtonText(text("action.cancel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Stays empty when saving, and also when the id is no longer in the list.
    std::string current;
    if (renaming)
        for (const auto& profile : store_.profiles())
            if (profile.id == *renaming) {
                current = profile.name;
                break;
            }
    dialog->setTextValue(QString::fromStdString(current));
    // A name of blanks alone is no name.
    auto enableOK = [dialog](const QString& name) {
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
            if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) ok->setEnabled(!name.trimmed().isEmpty());
    };
    // With the dialog as context the connection ends together with it.
    connect(dialog, &QInputDialog::textValueChanged, dialog, enableOK);
    // The store trims the name and makes it unique.
    connect(dialog, &QInputDialog::textValueSelected, this, [this, renaming](const QString& name) {
        // The disabled button covers the usual way; this holds the rule for any other way of
        // accepting the dialog.
        if (name.trimmed().isEmpty()) return;
        if (renaming)
            store_.renameProfile(*renaming, name.toStdString());
        else
            store_.saveProfile(name.toStdString());
    });
    dialog->open();
    // The first text was set before the handler was connected, so the button is checked once by
    // hand. Saving starts with an empty name and so with the button disabled.
    enableOK(dialog->textValue());
}

}  // namespace tarvello
