/*
 * Shows the questions and errors pending in the application state as message boxes, one at a time
 * over the host's window, and carries each answer back. A property change goes through schedule()
 * to present(), which compares what wanted() picks with the box on screen and keeps, replaces or
 * opens one. show() builds the box; when it finishes, its button slot goes to answered(), which
 * updates the state, and another look brings up the next question. box_, kind_ and request_
 * describe the box on screen and change together. The length and cinema package dialogs get their
 * turn only when no box is wanted.
 */
#include "Tarvello/App/MainView/MainViewAlerts.h"

#include <QCoro/QCoroTask>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Dialogs/LengthDialog.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {
namespace {

QString alertText(const char* key) { return QString::fromStdString(localized(key)); }

QString format(const char* key, const std::vector<FormatArgument>& arguments) {
    return QString::fromStdString(localizedFormat(key, arguments));
}

// Button slots of each box, in their order on screen.
enum Button { first = 0, second = 1, third = 2, cancel = 3, dismissed = -1 };

}  // namespace

namespace {

// The first names, joined with `separator`, then how many more there are.
std::string boundedNameList(const std::vector<std::string>& names, const std::string& separator,
                            const std::string& beforeMore) {
    // The separator goes between names only, while `beforeMore` leads into the count, so a comma
    // list can end in a plain space before it. With two names above the limit the tail counts 2;
    // at exactly the limit there is no tail.
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < MainViewAlerts::listedNames; ++i) {
        if (i > 0) list += separator;
        list += names[i];
    }
    if (names.size() > MainViewAlerts::listedNames)
        list += beforeMore +
                localizedFormat("alert.list.more", {std::int64_t(names.size() - MainViewAlerts::listedNames)});
    return list;
}

// Only the last path component is kept, so "/a/b/take.wav" is listed as "take.wav".
std::vector<std::string> fileNamesOf(const std::vector<std::filesystem::path>& urls) {
    std::vector<std::string> names;
    names.reserve(urls.size());
    for (const auto& url : urls) names.push_back(url.filename().string());
    return names;
}

}  // namespace

std::string MainViewAlerts::monoFileList(const std::vector<std::filesystem::path>& urls) {
    return boundedNameList(fileNamesOf(urls), ", ", " ");
}

std::string MainViewAlerts::monoMessage(
    const std::vector<std::filesystem::path>& urls,
    const std::function<std::optional<std::int64_t>(const std::filesystem::path&)>& channels) {
    std::vector<std::filesystem::path> single, sameSignal;
    // Only a known count of exactly 1 makes a file single. An unknown count, another count or a
    // missing lookup function puts it with the files whose channels carry the same signal.
    for (const auto& url : urls) (channels && channels(url) == 1 ? single : sameSignal).push_back(url);
    // An empty `urls` also ends here, with an empty file list in the message.
    if (sameSignal.empty()) return localizedFormat("check.mono.message.single", {monoFileList(single)});
    if (single.empty()) return localizedFormat("check.mono.message", {monoFileList(sameSignal)});
    return localizedFormat("check.mono.message.both", {monoFileList(single), monoFileList(sameSignal)});
}

QString MainViewAlerts::boundedLines(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The limit counts line breaks, not wrapped lines, and empty lines count as well. A text of
    // `listedLines` + 3 lines keeps its first `listedLines` and gains one closing line that counts
    // 3.
    if (lines.size() <= listedLines) return text;
    return lines.mid(0, listedLines).join(QLatin1Char('\n')) + QLatin1Char('\n') +
           QString::fromStdString(localizedFormat("alert.list.more", {std::int64_t(lines.size() - listedLines)}));
}

std::string MainViewAlerts::relinkFileList(const std::vector<std::string>& names) {
    return boundedNameList(names, "\n", "\n");
}

// Makes one line per medium and then applies the same limit as the name lists, so the closing
// count is of media left out. An unreadable medium gets a line of its own form, without rate,
// channels or length.
std::string MainViewAlerts::relinkUnusedList(const std::vector<AAFUnusedMedium>& unused) {
    std::vector<std::string> lines;
    for (const AAFUnusedMedium& medium : unused) {
        const std::string name = medium.file.filename().string();
        // Just the name of the enclosing folder, not its path: "/media/day2/take.wav" gives
        // "day2".
        const std::string folder = medium.file.parent_path().filename().string();
        std::string line;
        if (medium.reason == AAFUnusedMedium::Reason::unreadable) {
            line = localizedFormat("aaf.relink.found.unreadable", {name, folder});
        } else {
            std::string why;
            switch (medium.reason) {
                case AAFUnusedMedium::Reason::channelCount:
                    why = localizedFormat("aaf.relink.reason.channelCount", {medium.declaredChannels});
                    break;
                case AAFUnusedMedium::Reason::tooShort:
                    why = localizedFormat("aaf.relink.reason.tooShort", {medium.requiredSeconds});
                    break;
                case AAFUnusedMedium::Reason::ambiguous: why = localized("aaf.relink.reason.ambiguous"); break;
                // Handled before this switch; the case stands here so that each reason is covered.
                case AAFUnusedMedium::Reason::unreadable: break;
            }
            line = localizedFormat("aaf.relink.found", {name, folder, medium.sampleRate,
                                                        localizedFormat("aaf.relink.channels", {medium.channels}),
                                                        medium.seconds, why});
        }
        lines.push_back(std::move(line));
    }
    return boundedNameList(lines, "\n", "\n");
}

// Without a request the text is empty. The part about found but unused media is added only when
// there are such media, so its heading never stands over an empty list.
std::string MainViewAlerts::relinkMessage(const std::optional<AAFRelinkAnfrage>& anfrage) {
    if (!anfrage) return {};
    std::string message = localizedFormat("aaf.relink.message",
                                          {anfrage->quelle.filename().string(), relinkFileList(anfrage->fehlendeDateien)});
    if (!anfrage->ungenutzteFunde.empty())
        message += "\n\n" + localized("aaf.relink.foundHeading") + "\n" + relinkUnusedList(anfrage->ungenutzteFunde);
    return message;
}

MainViewAlerts::MainViewAlerts(AppState& state, QWidget* host, PresetStore* presets)
    : QObject(host), state_(&state), presets_(presets), host_(host) {
    // The names listed here have to cover what wanted() and the texts depend on: a property left
    // out changes without a new look. `relinkDialogOffen` and `isMiniModeActive` raise no question
    // themselves but hold one back, so their change can release it.
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        static const QStringList watched{"errorMessage",       "errorTitle", "aafExportTrotzdemAnfrage", "aafRelinkAnfrage",
                                         "relinkDialogOffen",  "showOutputFolderAlert", "pendingMonoWarning",
                                         "pendingPCMMovHint",  "pendingBlackLeadWarning", "lengthDialogItem",
                                         "dcpDialogItem",      "multichannelFoldContext",
                                         "multichannelFoldPairs", "pairsInDoubt", "isMiniModeActive"};
        if (watched.contains(name)) schedule();
    });
    if (presets) {
        connect(presets, &PresetStore::propertyChanged, this, [this](const QString& name) {
            if (name == QLatin1String("isNamingNewPreset")) schedule();
            // The field follows the name when the store changes it (a save empties it).
            if (name == QLatin1String("pendingName") && nameField_ && presets_) {
                const QString typed = QString::fromStdString(presets_->pendingName());
                // Typing writes to the store, which reports the change back here. The comparison
                // ends that circle and spares the field a setText, which would move the cursor to
                // the end while the user types in the middle.
                if (nameField_->text() != typed) nameField_->setText(typed);
            }
        });
    }
    // A question raised while the window is hidden (the quick-drop window is
    // up) waits for it: shown at once it would stand alone on the screen.
    if (host) host->installEventFilter(this);
    // The state may already hold a question from before the connections were made.
    schedule();
}

bool MainViewAlerts::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_ && event->type() == QEvent::Show) schedule();
    // The box stands over its window as a sheet does: the window manager
    // places the window after it is shown, and the box follows.
    if (box_ && watched == box_->parentWidget() && box_->isVisible() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        // frameGeometry() and move() both count the window frame, so the two fit together. A
        // parent frame at (100, 100) of 1000 × 600 puts a 400 × 200 box at (400, 300).
        QRect placed = box_->frameGeometry();
        placed.moveCenter(box_->parentWidget()->frameGeometry().center());
        box_->move(placed.topLeft());
    }
    // The event is only observed here and still reaches the watched window.
    return QObject::eventFilter(watched, event);
}

MainViewAlerts::~MainViewAlerts() {
    // The box is a child of the host's window, not of this object, so it would otherwise stay
    // behind when this object goes first.
    if (box_) box_->deleteLater();
}

void MainViewAlerts::schedule() {
    // Coalesces a burst of changes (a reset clears several at once) into one look.
    if (scheduled_) return;
    scheduled_ = true;
    // The look runs from the event loop, after the code that changed the state has returned, so it
    // sees the finished state and opens no box inside a setter. With `this` as context the timer
    // does nothing once this object is gone.
    QTimer::singleShot(0, this, [this] {
        // Cleared before present(), so a change made during the look asks for another one.
        scheduled_ = false;
        present();
    });
}

// The order of the checks is the priority. An error that arrives while the mono question shows
// takes its place; the mono question is still pending in the state and comes back once the error
// is answered. Each kind returned here also vouches that the state value show() reads for it is
// set.
MainViewAlerts::Kind MainViewAlerts::wanted() const {
    if (!state_) return Kind::none;
    if (state_->errorMessage()) return Kind::error;
    if (state_->aafExportTrotzdemAnfrage()) return Kind::exportAnyway;
    // While the folder panel is open it stands in for the relink box.
    if (state_->aafRelinkAnfrage() && !state_->relinkDialogOffen) return Kind::relink;
    if (state_->showOutputFolderAlert()) return Kind::outputFolder;
    if (state_->pendingMonoWarning()) return Kind::mono;
    if (state_->multichannelFoldPending()) return Kind::multichannelFold;
    if (state_->pairsInDoubt()) return Kind::pairsInDoubt;
    if (state_->pendingPCMMovHint()) return Kind::pcmMov;
    // While the quick-drop window is up it asks this itself, over itself.
    if (state_->pendingBlackLeadWarning() && !state_->isMiniModeActive()) return Kind::blackLeadIn;
    if (presets_ && presets_->isNamingNewPreset()) return Kind::presetName;
    return Kind::none;
}

void MainViewAlerts::present() {
    if (!state_ || !host_) return;
    const Kind want = wanted();
    if (box_) {
        // The same kind alone is not enough for requests that carry an id: a second relink request
        // with a new id needs a new box. For the other kinds both ids are null, so the kind
        // decides.
        if (want == kind_ && presentedRequest(want) == request_) {
            // Problems that arrive while the box shows join it, a line each,
            // and its title says what the lines now say together.
            // A drop while the start asks joins its question.
            if (want == Kind::pairsInDoubt) {
                const QString message = pairsInDoubtMessage();
                if (box_->informativeText() != message) box_->setInformativeText(message);
            }
            if (want == Kind::error) {
                const QString problems = boundedLines(state_->errorMessage().value_or(QString()));
                if (box_->informativeText() != problems) box_->setInformativeText(problems);
                const QString title = errorBoxTitle();
                if (box_->windowTitle() != title) {
                    box_->setWindowTitle(title);
                    box_->setText(title);
                }
            }
            return;
        }
        // The state went on without this box: close it unanswered.
        QMessageBox* stale = box_;
        // The members are cleared and the connection cut before close(), because closing emits
        // finished, and that must not count as an answer to a question still pending or already
        // settled elsewhere.
        box_ = nullptr;
        kind_ = Kind::none;
        stale->disconnect(this);
        stale->close();
        // Needed besides close(): a message box with several buttons and no escape button refuses
        // to close.
        stale->deleteLater();
    }
    // Checked after the stale box is gone, so an outdated box is closed even under a hidden host.
    // The host's Show event brings the next look.
    if (!host_->isVisible()) return;
    if (want != Kind::none) {
        show(want);
        return;
    }
    // The length question is a sheet of its own; the one on screen is kept.
    if (state_->lengthDialogItem()) length_ = openLengthDialog(host_->window(), *state_);
    // The cinema package sheet, built for the item it shows; it closes itself when the item goes.
    const auto& dcpItem = state_->dcpDialogItem();
    // Opens the sheet when there is none, when the last one is no longer visible or when it shows
    // another item. A sheet already up for this item is left alone, since present() runs for many
    // unrelated changes, and the length dialog goes first.
    if (!length_ && dcpItem && (!dcp_ || !dcp_->isVisible() || dcp_->item().id != dcpItem->id))
        dcp_ = openDCPDialog(host_->window(), *state_);
}

// Expects the state value for `kind` to be set, as wanted() has just found it; several cases read
// it without a check. No event loop runs between the two calls.
void MainViewAlerts::show(Kind kind) {
    auto* box = new QMessageBox(host_->window());
    box->setWindowModality(Qt::WindowModal);
    // The box must outlive its closing, because the finished handler still asks it for the clicked
    // button. Deletion is left to deleteLater().
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    std::vector<QPushButton*> buttons;
    // The order of these calls is the contract with answered(): the first button added is slot 0,
    // the next slot 1. Moving a button here means moving its branch there.
    auto add = [&](const char* key, QMessageBox::ButtonRole role) {
        QPushButton* button = box->addButton(alertText(key), role);
        buttons.push_back(button);
        return button;
    };
    QPushButton* cancelButton = nullptr;
    switch (kind) {
        case Kind::error:
            box->setIcon(QMessageBox::Warning);
            box->setWindowTitle(errorBoxTitle());
            box->setText(box->windowTitle());
            box->setInformativeText(boundedLines(*state_->errorMessage()));
            box->setDefaultButton(add("action.ok", QMessageBox::AcceptRole));
            break;
        case Kind::exportAnyway:
            box->setIcon(QMessageBox::Question);
            box->setText(alertText("aaf.export.categoryFade.title"));
            box->setInformativeText(format("aaf.export.categoryFade.message",
                                           {state_->aafExportTrotzdemAnfrage()->projektname}));
            box->setDefaultButton(add("aaf.export.categoryFade.proceed", QMessageBox::AcceptRole));
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        case Kind::relink:
            box->setIcon(QMessageBox::Warning);
            box->setText(alertText("aaf.relink.title"));
            box->setInformativeText(QString::fromStdString(relinkMessage(state_->aafRelinkAnfrage())));
            box->setDefaultButton(add("aaf.relink.choose", QMessageBox::AcceptRole));
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        case Kind::outputFolder:
            box->setIcon(QMessageBox::Warning);
            box->setText(alertText("outputLocation.unavailable.title"));
            box->setInformativeText(format("outputLocation.unavailable.message",
                                           {state_->outputFolderIssueName().toStdString()}));
            add("outputLocation.reselect", QMessageBox::AcceptRole);
            add("outputLocation.useOriginalOnce", QMessageBox::AcceptRole);
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        case Kind::mono:
            box->setIcon(QMessageBox::Question);
            box->setText(alertText("check.mono.title"));
            // The channel count comes from the state's audio files, matched by path. A file that
            // is not in the list or has no audio data yields no count, which monoMessage() treats
            // as not single. The lookup is used only during this call.
            box->setInformativeText(QString::fromStdString(monoMessage(
                *state_->pendingMonoWarning(), [state = state_](const std::filesystem::path& url) -> std::optional<std::int64_t> {
                    if (!state) return std::nullopt;
                    for (const MediaFile& file : state->audioFiles())
                        if (file.url() == url && file.audio) return file.audio->channels;
                    return std::nullopt;
                })));
            add("action.mono.proceed", QMessageBox::AcceptRole);
            add("action.mono.skip", QMessageBox::AcceptRole);
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        case Kind::multichannelFold: {
            box->setIcon(QMessageBox::Information);
            box->setText(alertText("hint.multichannelFold.title"));
            box->setInformativeText(
                format("hint.multichannelFold.message", {monoFileList(state_->multichannelFoldMixes())}));
            box->setDefaultButton(add("action.continue", QMessageBox::AcceptRole));
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        }
        case Kind::pairsInDoubt: {
            // Leaving them out is what the evidence asks for: it is the default.
            box->setIcon(QMessageBox::Warning);
            box->setText(alertText("check.pairsInDoubt.title"));
            box->setWindowTitle(box->text());
            box->setInformativeText(pairsInDoubtMessage());
            box->setDefaultButton(add("action.pairsInDoubt.leaveOut", QMessageBox::AcceptRole));
            // The second button changes its wording with the certain pairs but keeps its slot, so
            // its answer is the same in both cases.
            const bool others = !state_->pairsInDoubt()->certain.empty();
            add(others ? "action.pairsInDoubt.layIn" : "action.pairsInDoubt.layInAll", QMessageBox::AcceptRole);
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        }
        case Kind::pcmMov: {
            box->setIcon(QMessageBox::Information);
            box->setText(alertText("hint.pcmMov.title"));
            box->setInformativeText(format("hint.pcmMov.message", {state_->pcmMovFormatsLabel().toStdString()}));
            box->setDefaultButton(add("action.continue", QMessageBox::AcceptRole));
            add("action.continueAndHide", QMessageBox::AcceptRole);
            // Setting the standard needs the preset store. The button stays in place but disabled
            // without one, so the slots don't shift.
            add("action.setAACStandard", QMessageBox::AcceptRole)->setEnabled(presets_ != nullptr);
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        }
        case Kind::blackLeadIn: {
            const BlackLeadInButtons answers = fillBlackLeadInBox(*box, *state_);
            // These buttons were not made through add(), so they are entered by hand in slot
            // order: OK is 0 and start, when offered, is 1. There is no cancel button here.
            buttons.push_back(answers.ok);
            if (answers.start) buttons.push_back(answers.start);
            break;
        }
        case Kind::presetName: {
            box->setIcon(QMessageBox::Question);
            box->setText(alertText("preset.name.title"));
            box->setInformativeText(alertText("preset.name.message"));
            auto* field = new QLineEdit(box);
            field->setObjectName(QStringLiteral("preset.name"));
            field->setPlaceholderText(alertText("preset.name.placeholder"));
            field->setText(QString::fromStdString(presets_->pendingName()));
            // Every keystroke goes to the store, so saving needs no name from the box, and a box
            // that is closed and built again starts with the text typed so far.
            connect(field, &QLineEdit::textChanged, this, [this](const QString& typed) {
                if (presets_) presets_->setPendingName(typed.toStdString());
            });
            // Below the message and above the buttons, beside the icon column.
            if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
                auto* buttonRow = box->findChild<QDialogButtonBox*>();
                const int at = buttonRow ? grid->indexOf(buttonRow) : -1;
                int row = grid->rowCount(), column = 0, rowSpan = 1, columnSpan = grid->columnCount();
                // The button row gives up its place to the field and goes back one row lower with
                // its old column and spans. With the buttons in row 3 the field takes row 3 from
                // column 1 on, and the buttons move to row 4. If no button row is found, the field
                // gets a new row at the end.
                if (at >= 0) {
                    grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
                    grid->removeWidget(buttonRow);
                }
                grid->addWidget(field, row, 1, 1, grid->columnCount() - 1);
                if (at >= 0) grid->addWidget(buttonRow, row + 1, column, rowSpan, columnSpan);
            }
            nameField_ = field;
            add("action.save", QMessageBox::AcceptRole);
            cancelButton = add("action.cancel", QMessageBox::RejectRole);
            break;
        }
        case Kind::none:
            // Nothing refers to the box yet, so it can be deleted at once.
            delete box;
            return;
    }
    // Escape and the window's close button then report this button as clicked, so they reach
    // answered() as a cancel and not as dismissed.
    if (cancelButton) box->setEscapeButton(cancelButton);
    box_ = box;
    kind_ = kind;
    request_ = presentedRequest(kind);
    // Kind and request are captured by value, because the members are reset before the answer is
    // passed on and may describe another box later. A box that is no longer the current one is
    // ignored.
    connect(box, &QMessageBox::finished, this, [this, box, kind, buttons, cancelButton, request = request_] {
        if (box_ != box) return;
        QAbstractButton* clicked = box->clickedButton();
        int slot = Button::dismissed;
        // The cancel button is reported as Button::cancel whatever its position: in the mono box
        // it is the third button, index 2, but gives slot 3. Without a match the slot stays
        // dismissed.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked) slot = clicked == cancelButton ? Button::cancel : static_cast<int>(i);
        box_ = nullptr;
        kind_ = Kind::none;
        box->deleteLater();
        answered(kind, slot, request);
        // Looks again even when the answer changed nothing in the state, which is how an export
        // question closed without a button comes back.
        schedule();
    });
    showAlertTextsPlain(*box);
    // Returns at once; the answer arrives later through finished.
    box->open();
    // Lets eventFilter() move the box along with its window. Qt keeps a filter only once per
    // object, so repeating this for each box adds no second call, even when the host is that
    // window itself.
    if (QWidget* window = box->parentWidget()) window->installEventFilter(this);
    // The name is what the question is about: typing goes straight into it.
    if (kind == Kind::presetName && nameField_) nameField_->setFocus();
}

// Fills a box that the caller made and shows, and returns the buttons so that the caller can tell
// the answers apart. The warning must be pending. The start button is added only when processing
// can start and a start hook is set.
MainViewAlerts::BlackLeadInButtons MainViewAlerts::fillBlackLeadInBox(QMessageBox& box, const AppState& state) {
    const BlackLeadWarning& warning = *state.pendingBlackLeadWarning();
    box.setIcon(QMessageBox::Warning);
    box.setText(alertText("warning.blackLeadIn.title"));
    box.setWindowTitle(box.text());
    // A black that outlasts the scan is told as a lower bound, not as its length.
    QString message = format(warning.atLeast ? "warning.blackLeadIn.message.atLeast" : "warning.blackLeadIn.message",
                             {warning.videoName, warning.frames, warning.seconds});
    BlackLeadInButtons answers;
    answers.ok = box.addButton(alertText("action.ok"), QMessageBox::AcceptRole);
    box.setDefaultButton(answers.ok);
    // Held back before anything was written (a quick drop): once read, the
    // delivery is one click away instead of an OK that leads nowhere.
    if (state.canStartProcessing() && state.hooks.startProcessing) {
        answers.start = box.addButton(alertText("action.start"), QMessageBox::AcceptRole);
        // The added paragraph and the start button belong together, so the text speaks of a
        // delivery still to come only when the box can start it.
        message += QStringLiteral("\n\n") + alertText("warning.blackLeadIn.notDeliveredYet");
    }
    box.setInformativeText(message);
    return answers;
}

// Either answer takes the warning away, and it is gone before the hook runs. The start conditions
// are checked again, because the state may have changed while the box was open.
void MainViewAlerts::answerBlackLeadIn(AppState& state, bool start) {
    state.pendingBlackLeadWarning.set(std::nullopt);
    if (start && state.canStartProcessing() && state.hooks.startProcessing) state.hooks.startProcessing(state);
}

QString MainViewAlerts::pairsInDoubtMessage() const {
    // With no other pair to lay in the question offers none.
    const bool others = state_->pairsInDoubt() && !state_->pairsInDoubt()->certain.empty();
    // The lines are limited like the other lists. present() builds this text again on each look
    // and compares it with the box, so pairs added meanwhile show up in the open question.
    return format(others ? "check.pairsInDoubt.message" : "check.pairsInDoubt.message.all",
                  {boundedNameList(state_->pairsInDoubtLines(), "\n", "\n")});
}

// A message set without a title of its own falls back to the title for unsupported files.
QString MainViewAlerts::errorBoxTitle() const {
    return state_->errorTitle() ? *state_->errorTitle() : alertText("error.unsupportedFile.title");
}

// Tells two requests of the same kind apart. Only the export and relink questions carry an id; the
// other kinds give a null id, so a box of such a kind stays up while its content changes.
QUuid MainViewAlerts::presentedRequest(Kind kind) const {
    if (!state_) return {};
    if (kind == Kind::exportAnyway && state_->aafExportTrotzdemAnfrage()) return state_->aafExportTrotzdemAnfrage()->id;
    if (kind == Kind::relink && state_->aafRelinkAnfrage()) return state_->aafRelinkAnfrage()->id;
    return {};
}

// Runs after box_ and kind_ are cleared, so the changes made here lead to a fresh look and not to
// an update of the old box. `request` is the id the box was opened with, which may differ from the
// one now in the state.
void MainViewAlerts::answered(Kind kind, int button, const QUuid& request) {
    if (!state_) return;
    AppState& state = *state_;
    switch (kind) {
        case Kind::error:
            state.errorMessage.set(std::nullopt);
            // The title goes with its message, or the next error without a title would inherit it.
            state.errorTitle.set(std::nullopt);
            break;
        case Kind::exportAnyway:
            // Closed without a button: the question stays and is asked again.
            if (button == Button::first) state.answerAAFExportTrotzdem(request, true);
            else if (button == Button::cancel) state.answerAAFExportTrotzdem(request, false);
            break;
        case Kind::relink:
            // Only the request this box showed is dismissed, never the next in line.
            if (button == Button::first) state.chooseRelinkFolder();
            else if (button == Button::cancel || !state.relinkDialogOffen) state.dismissAAFRelinkAnfrage(request);
            break;
        case Kind::outputFolder:
            // Any way out other than the two choices, dismissal included, cancels the alert.
            if (button == Button::first) {
                state.reselectOutputFolderAndRetry();
            } else if (button == Button::second) {
                state.useOriginalLocationOnceAndRetry();
            } else {
                state.cancelOutputFolderAlert();
            }
            break;
        case Kind::mono:
            // Cancel ends the waiting start and gives its files back.
            if (button == Button::first) {
                state.continueAfterMonoWarning(true);
            } else if (button == Button::second) {
                state.continueAfterMonoWarning(false);
            } else {
                state.cancelMonoWarning();
            }
            break;
        case Kind::multichannelFold:
            // Only the continue button counts as consent; cancel and dismissal both pass false.
            state.resolveMultichannelFoldNote(button == Button::first);
            break;
        case Kind::pairsInDoubt:
            // Cancelled, escaped or closed, the start lays in nothing and
            // asks again only at the next Start.
            if (button == Button::first) state.answerPairsInDoubt(false);
            else if (button == Button::second) state.answerPairsInDoubt(true);
            else state.pairsInDoubt.set(std::nullopt);
            break;
        case Kind::pcmMov:
            // Continue passes (true, false), continue and hide (true, true), and cancel or
            // dismissal (false, false). The third button also ends in that last branch if the
            // preset store has gone in the meantime.
            if (button == Button::first) {
                state.resolvePCMMovHint(true, false);
            } else if (button == Button::second) {
                state.resolvePCMMovHint(true, true);
            } else if (button == Button::third && presets_) {
                // The callback holds the store and the settings weakly and does not capture this
                // object, so it may run after any of them is gone and keeps none of them alive.
                QPointer<PresetStore> presets = presets_;
                std::weak_ptr<ProcessingSettings> settings = state.settingsRef();
                state.resolvePCMMovHintWithAACStandard([presets, settings]() -> QCoro::Task<> {
                    const auto current = settings.lock();
                    // The callback is no coroutine itself but hands one back. When the store or
                    // the settings are gone it returns a task that does nothing, so the caller
                    // still has something to await.
                    if (!presets || !current) return []() -> QCoro::Task<> { co_return; }();
                    return presets->setCurrentAsStandard(current);
                });
            } else {
                state.resolvePCMMovHint(false, false);
            }
            break;
        case Kind::blackLeadIn:
            // Start is the only answer that passes true. OK and dismissal just take the warning
            // away.
            answerBlackLeadIn(state, button == Button::second);
            break;
        case Kind::presetName:
            if (!presets_) break;
            if (button == Button::first) {
                // The name is already in the store from typing. If the settings are gone nothing
                // is saved, but the naming still ends below.
                if (const auto settings = state.settingsRef().lock()) presets_->saveNewPreset(settings);
            } else if (button == Button::cancel) {
                // Cancel empties the name, while a dismissal without a button leaves it for the
                // next time the question is asked.
                presets_->setPendingName({});
            }
            // Any way the question leaves ends the naming.
            presets_->setIsNamingNewPreset(false);
            break;
        case Kind::none:
            break;
    }
}

}  // namespace tarvello
