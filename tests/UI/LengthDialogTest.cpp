/*
 * Checks how a length mismatch between an audio file and its picture is put to the user, first
 * through the rule functions with plain values, then through real dialogs on a test window. The
 * window tests load a queue and the pending files into an AppState, open the dialog for its
 * current question and answer by clicks and keys. An answer moves the state to the next question
 * or submits the cycle, while Escape drops it. The submit step is replaced by one that records
 * what it was handed. Dialogs and window are torn down before the state they work on.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtGui/QClipboard>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/App/Dialogs/LengthDialog.h"
#include "Tarvello/App/Dialogs/LengthDialogRules.h"
#include "Tarvello/App/State/AppState.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using LengthDialogRules::Choice;
using Kind = LengthMismatchKind;

// Holds the language at English for the lifetime of the object, because the tests compare parts of
// the visible texts. The destructor sets the override back to the empty string, also when a failed
// ASSERT leaves the test early.
struct EnglishTexts {
    EnglishTexts() { setLanguageOverride("en"); }
    ~EnglishTexts() { setLanguageOverride(""); }
};

// The name in audioURL holds markup characters and an entity on purpose, so that a text built from
// the item can show whether it treats the name as plain text. With the default of 25 fps one
// quarter frame is 0.01 s, which makes the expected counts easy to work out. A remaining count of
// 0 stands for the last question of its kind.
LengthDialogItem makeItem(Kind kind, double audio, double video, double fps = 25, std::int64_t remaining = 0) {
    LengthDialogItem item;
    item.id = "ITEM";
    item.audioURL = "/music/Mix <b>&amp;.wav";
    item.audioDuration = audio;
    item.videoDuration = video;
    item.videoName = "Picture.mov";
    item.kind = kind;
    item.remainingCount = remaining;
    item.videoFrameRate = fps;
    return item;
}

// ---- Rules

TEST(LengthDialogRulesTest, FadeLengthReadsTheWholeFieldOnly) {
    struct Case {
        const char* text;
        double videoDuration;
        double milliseconds;
    };
    // A field that is not a number from its first to its last character gives 500, so a blank on
    // either side is enough to lose the value. Numbers are then held between 10 and the length of
    // the picture: "2,5" and "-40" rise to 10, and "100000" over a 12 s picture comes down to
    // 12000.
    for (const Case& c : {Case{"2,5", 60, 10}, Case{"750", 60, 750}, Case{"1e3", 60, 1000}, Case{"", 60, 500},
                          Case{"abc", 60, 500}, Case{" 5", 60, 500}, Case{"5 ", 60, 500}, Case{"nan", 60, 500},
                          Case{"+800", 60, 800}, Case{"-40", 60, 10}, Case{"100000", 12.0, 12000}})
        EXPECT_DOUBLE_EQ(LengthDialogRules::fadeMilliseconds(c.text, c.videoDuration), c.milliseconds) << c.text;
    // The resolution carries the number read from the field. 750 ms lies within the 10 s picture,
    // so neither bound changes it.
    EXPECT_EQ(LengthDialogRules::selectedResolution(Choice::fade, "750", makeItem(Kind::longer, 12, 10)),
              LengthResolution::fadeOutAudio(750));
}

TEST(LengthDialogRulesTest, OptionsFollowTheOverrun) {
    EnglishTexts english;
    // 100 s picture, 175 s audio: a long overrun shown as clock time, without a copy link.
    const auto overrun = makeItem(Kind::longer, 175, 100);
    // 175 - 100 leaves 75 s of overrun, which the message writes as 1:15. The vectors are compared
    // with their order, so this also pins the sequence of the choices. A long overrun ends with
    // zizurOrer, where the short one further down ends with tolerance.
    EXPECT_TRUE(LengthDialogRules::isLongOverrun(overrun));
    EXPECT_EQ(LengthDialogRules::offeredChoices(overrun),
              (std::vector<Choice>{Choice::freeze, Choice::black, Choice::fade, Choice::speed, Choice::zizurOrer}));
    const auto linked = LengthDialogRules::linkedMessage(overrun);
    EXPECT_NE(linked.text.find("1:15"), std::string::npos) << linked.text;
    // linkStart is an optional, so this asks whether there is a link at all. A link starting at
    // position 0 would count as present.
    EXPECT_FALSE(linked.linkStart);
    // The audio has to be squeezed into the picture: 100 / 175 is 57.14 %, shown as 57.1 in the
    // subtitle. The warning names the rest, 100 - 57.14 = 42.86, shown as 42.9.
    const double p = LengthDialogRules::speedPercentage(overrun);
    EXPECT_EQ(LengthDialogRules::speedNote(p), LengthDialogRules::SpeedNote::warning);
    EXPECT_NE(LengthDialogRules::speedSubtitle(p).find("57.1"), std::string::npos);
    EXPECT_NE(LengthDialogRules::speedWarning(p).find("42.9"), std::string::npos);

    // 10 s picture at 25 fps, 12 s audio: 200 quarter frames, which may become the tolerance.
    const auto adoptable = makeItem(Kind::longer, 12, 10);
    // 12 - 10 = 2 s at 25 fps are 50 frames, or 200 quarter frames. The same count has to turn up
    // in the adopted tolerance, in the link address and in the linked words.
    EXPECT_FALSE(LengthDialogRules::isLongOverrun(adoptable));
    EXPECT_EQ(LengthDialogRules::offeredChoices(adoptable),
              (std::vector<Choice>{Choice::freeze, Choice::black, Choice::fade, Choice::speed, Choice::tolerance}));
    EXPECT_EQ(LengthDialogRules::selectedResolution(Choice::tolerance, "", adoptable),
              LengthResolution::adoptLengthDifferenceTolerance(200));
    const auto withLink = LengthDialogRules::linkedMessage(adoptable);
    // Has to be an ASSERT, since the substring below dereferences the optional. Start and length
    // must cut out the count together with its unit, without the words around it.
    ASSERT_TRUE(withLink.linkStart);
    EXPECT_EQ(withLink.link, "tarvello-copy://200");
    EXPECT_EQ(withLink.text.substr(*withLink.linkStart, withLink.linkLength), "200 quarter frames");

    // Within 1e-9 s there is nothing to copy.
    EXPECT_FALSE(LengthDialogRules::linkedMessage(makeItem(Kind::shorter, 10 - 1e-10, 10)).linkStart);

    using LengthDialogRules::SpeedNote;
    // Both limits belong to the milder side: 95 still has no note and 85 still gets the lighter
    // one, while a tenth below either moves on to the next level.
    for (auto [percentage, note] : std::vector<std::pair<double, SpeedNote>>{
             {95, SpeedNote::none}, {94.9, SpeedNote::noInterpolation}, {85, SpeedNote::noInterpolation},
             {84.9, SpeedNote::warning}})
        EXPECT_EQ(LengthDialogRules::speedNote(percentage), note) << percentage;
    // Audio of length 0 would make the quotient 10 / 0. The rule answers 100 % instead, which
    // means no change of speed.
    EXPECT_DOUBLE_EQ(LengthDialogRules::speedPercentage(makeItem(Kind::longer, 0, 10)), 100);
}

TEST(LengthDialogRulesTest, RowsAndLinksOfEachVariant) {
    // 10.03 - 10 = 0.03 s is 3 quarter frames at 25 fps, the number copyText falls back on below.
    // The last argument leaves two more questions of this kind, without which the apply-to-all row
    // is not offered.
    const auto trim = makeItem(Kind::slightlyLonger, 10.03, 10, 25, 2);
    EXPECT_TRUE(LengthDialogRules::showsApplyToAll(trim));
    EXPECT_FALSE(LengthDialogRules::showsApplyToAll(makeItem(Kind::slightlyLonger, 10.03, 10)));
    // The nudge appears from a count of 4 upwards and belongs to audio that is too long. An item
    // of kind shorter does not get it even with a count of 9.
    EXPECT_FALSE(LengthDialogRules::showsTrimNudge(trim, 3));
    EXPECT_TRUE(LengthDialogRules::showsTrimNudge(trim, 4));
    EXPECT_FALSE(LengthDialogRules::showsTrimNudge(makeItem(Kind::shorter, 9, 10), 9));
    EXPECT_FALSE(LengthDialogRules::loudnessWarning(trim));
    // A copy, so that trim stays the case without a needed boost. The warning depends on
    // neededBoostLU being set and quotes the target label.
    auto boosted = trim;
    boosted.neededBoostLU = 13.2;
    boosted.boostTargetLabel = "\u201323\u00A0LUFS";
    ASSERT_TRUE(LengthDialogRules::loudnessWarning(boosted));
    // Looks for the digits alone, because the label is written with an en dash for the minus sign
    // and a no-break space before the unit.
    EXPECT_NE(LengthDialogRules::loudnessWarning(boosted)->find("23"), std::string::npos);

    // A number in the address is copied as it stands, here 17 although the item's own count is 3.
    // With nothing after the scheme, with or without the slashes, the item's count is taken.
    EXPECT_EQ(LengthDialogRules::copyText("tarvello-copy://17", trim), "17");
    EXPECT_EQ(LengthDialogRules::copyText("tarvello-copy://", trim), "3");
    EXPECT_EQ(LengthDialogRules::copyText("tarvello-copy:", trim), "3");
    // No value means that the link is not a copy link and somebody else has to deal with it. The
    // scheme must match as a whole, so a longer one with the same beginning is turned down, and so
    // is a bare number.
    EXPECT_FALSE(LengthDialogRules::copyText("https://example.org", trim));
    EXPECT_FALSE(LengthDialogRules::copyText("tarvello-copyx://1", trim));
    EXPECT_FALSE(LengthDialogRules::copyText("17", trim));
}

// ---- The dialog on the offscreen platform

struct Submitted {
    // The three arguments of the submit step. The fixture keeps them in an optional, so a cycle
    // that was never submitted differs from one submitted with empty lists.
    std::vector<fs::path> urls;
    std::map<fs::path, LengthResolution> resolutions;
    std::map<fs::path, std::vector<fs::path>> duck;
};

class LengthDialogWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        state = std::make_unique<AppState>();
        // Stands in for the real submission. The reservations are released first, because the next
        // line moves urls away and would leave nothing to release.
        state->lengthCheckSteps.submitAudioJobs = [this](AppState& s, auto urls, auto resolutions, auto duck) {
            s.releaseStartReservations(urls);
            submitted = Submitted{std::move(urls), std::move(resolutions), std::move(duck)};
        };
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
    }
    // findChildren returns a list of its own, so deleting while walking through it is sound. The
    // state goes after the window, since the dialogs were opened on a reference to it, and
    // deferred deletions run last.
    void TearDown() override {
        for (auto* dialog : window->findChildren<LengthDialog*>()) delete dialog;
        window.reset();
        state.reset();
        testing::flushDeletes();
    }

    // Sets up a cycle as if the length check had just finished. The pending list may hold more
    // files than the queue: those need no answer but stay reserved and travel with the rest.
    // Showing the next item comes last, as it works from the values set before it.
    void beginCycle(double videoDuration, std::vector<LengthQueueEntry> queue, std::vector<fs::path> pending) {
        state->startreservierungen.set({pending.begin(), pending.end()});
        state->lengthPendingURLs.set(pending);
        state->lengthVideoDuration.set(videoDuration);
        state->lengthVideoName.set(QStringLiteral("picture.mov"));
        state->lengthVideoFrameRate.set(25.0);
        state->lengthQueue.set(std::move(queue));
        state->showNextLengthDialogItem();
    }
    // The dialog shown for the state's current question, once it is open.
    LengthDialog* shownDialog() {
        // Polls for up to 5 s and gives null if no dialog turns up, so callers assert the result.
        // The pointer is cleared in every round, because a dialog found earlier may have closed
        // since. Comparing the ids keeps out the dialog of the previous question while it is still
        // on its way out.
        LengthDialog* found = nullptr;
        testing::spinUntil([&] {
            found = nullptr;
            if (!state->lengthDialogItem()) return false;
            for (auto* dialog : window->findChildren<LengthDialog*>())
                if (dialog->isVisible() && dialog->item().id == state->lengthDialogItem()->id) found = dialog;
            return found != nullptr;
        }, 5s);
        return found;
    }
    // Gives null when the dialog has no such widget. Tests use that to prove that a button or box
    // was left out of a variant.
    template <class W>
    W* child(LengthDialog* dialog, const QString& name) {
        return dialog->findChild<W*>(name);
    }
    // The widget name ends in the numeric value of the enumerator, so reordering Choice changes
    // the names on both sides together.
    static QString choiceName(Choice choice) { return QStringLiteral("lengthDialog.choice.%1").arg(int(choice)); }

    // Declared first, so the language is set before the other members exist and is put back only
    // after they are gone.
    EnglishTexts english;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    std::optional<Submitted> submitted;
};

TEST_F(LengthDialogWindowTest, ButtonsAnswerAndEachQuestionOpensItsOwnDialog) {
    // Two files are a little longer than the 10 s picture and two are clearly longer. This gives
    // two groups, and an answer for all stays within its own group.
    beginCycle(10, {{"/a.wav", 10.03, Kind::slightlyLonger}, {"/b.wav", 10.02, Kind::slightlyLonger},
                    {"/c.wav", 10.8, Kind::longer}, {"/d.wav", 10.6, Kind::longer}},
               {"/a.wav", "/b.wav", "/c.wav", "/d.wav"});
    ASSERT_TRUE(openLengthDialog(window.get(), *state));
    LengthDialog* first = shownDialog();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isModal());
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(child<QPushButton>(first, QStringLiteral("lengthDialog.skip")));
    EXPECT_FALSE(child<QPushButton>(first, QStringLiteral("lengthDialog.continue")));
    auto* applyToAll = child<QCheckBox>(first, QStringLiteral("lengthDialog.applyToAll"));
    ASSERT_TRUE(applyToAll);
    EXPECT_TRUE(applyToAll->isChecked());
    // The user cannot close it; only an answer does.
    first->close();
    EXPECT_TRUE(first->isVisible());

    // Return is the prominent answer: proceed for both slightly longer files.
    QPointer<LengthDialog> gone = first;
    QTest::keyClick(first, Qt::Key_Return);
    LengthDialog* second = shownDialog();
    ASSERT_TRUE(second);
    // The answered dialog may be deleted already or merely hidden. QPointer turns null on
    // deletion, so the test for null has to come first.
    EXPECT_TRUE(!gone || !gone->isVisible());
    // /b.wav was never asked about: the ticked box let the answer for /a.wav cover it, and the
    // queue went on to the next kind.
    EXPECT_EQ(second->item().audioURL, "/c.wav");
    EXPECT_FALSE(child<QPushButton>(second, QStringLiteral("lengthDialog.skip")));

    // Fade with a comma and the apply-to-all box cleared: only this file gets it.
    auto* fade = child<QRadioButton>(second, choiceName(Choice::fade));
    ASSERT_TRUE(fade);
    auto* field = child<QLineEdit>(second, QStringLiteral("lengthDialog.fadeMilliseconds"));
    EXPECT_FALSE(field->isEnabled());
    fade->setChecked(true);
    EXPECT_TRUE(field->isEnabled());
    // 2,5 ms lies under the lower bound, so the stored resolution below is a fade of 10 ms.
    field->setText(QStringLiteral("2,5"));
    child<QCheckBox>(second, QStringLiteral("lengthDialog.applyToAll"))->setChecked(false);
    QTest::mouseClick(child<QPushButton>(second, QStringLiteral("lengthDialog.continue")), Qt::LeftButton);
    EXPECT_EQ(state->lengthResolutions().at("/c.wav"), LengthResolution::fadeOutAudio(10));

    LengthDialog* third = shownDialog();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->item().audioURL, "/d.wav");
    // A fresh dialog: freeze chosen, the fade field back at 500.
    EXPECT_EQ(third->choice(), Choice::freeze);
    EXPECT_EQ(child<QLineEdit>(third, QStringLiteral("lengthDialog.fadeMilliseconds"))->text(), QStringLiteral("500"));
    QTest::mouseClick(child<QPushButton>(third, QStringLiteral("lengthDialog.continue")), Qt::LeftButton);

    ASSERT_TRUE(submitted);
    // The two files that shared one answer count like the others, so all four pending paths are
    // handed over.
    EXPECT_EQ(submitted->urls.size(), 4u);
    EXPECT_EQ(submitted->resolutions.at("/d.wav"), LengthResolution::freezeLastFrame());
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_FALSE(state->lengthDialogItem());
    // The last dialog may close some turns of the event loop after the click, hence the wait.
    EXPECT_TRUE(testing::spinUntil([&] {
        for (auto* dialog : window->findChildren<LengthDialog*>())
            if (dialog->isVisible()) return false;
        return true;
    }));
}

TEST_F(LengthDialogWindowTest, EscapeCancelsAndSkipReleasesTheFile) {
    beginCycle(10, {{"/a.wav", 9.9, Kind::shorter}, {"/b.wav", 9.8, Kind::shorter}}, {"/a.wav", "/b.wav", "/c.wav"});
    openLengthDialog(window.get(), *state);
    LengthDialog* first = shownDialog();
    ASSERT_TRUE(first);
    // With the box ticked the skip would take /b.wav along. Cleared, it releases /a.wav alone and
    // leaves the other two reserved.
    child<QCheckBox>(first, QStringLiteral("lengthDialog.applyToAll"))->setChecked(false);
    QTest::mouseClick(child<QPushButton>(first, QStringLiteral("lengthDialog.skip")), Qt::LeftButton);
    EXPECT_EQ(state->startreservierungen(), (AppState::PathSet{"/b.wav", "/c.wav"}));

    LengthDialog* second = shownDialog();
    ASSERT_TRUE(second);
    // /b.wav is the last question, so there is nothing left to apply an answer to and the box is
    // not built at all.
    EXPECT_FALSE(child<QCheckBox>(second, QStringLiteral("lengthDialog.applyToAll")));
    QTest::keyClick(second, Qt::Key_Escape);
    // Escape ends the whole cycle. Even /c.wav, which had no question of its own, loses its
    // reservation, and nothing is submitted.
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_FALSE(state->lengthDialogItem());
    EXPECT_FALSE(submitted);
}

TEST_F(LengthDialogWindowTest, DuckOptionOnlyForZizurOrerWithSpeechTracks) {
    const fs::path main = "/music.wav", speech = "/dialogue.wav";
    StackSumStore stacks;
    // Puts the speech file on the stack of the main file. The summaries below then make the main
    // file mostly music and the stacked one mostly speech, which is what the duck box needs to
    // exist.
    stacks.add(speech, main);
    state->stackSum.set(stacks);
    state->audioSemanticSummaries.modify([&](auto& summaries) {
        summaries[main].music = 0.8;
        summaries[main].speech = 0.1;
        summaries[speech].speech = 0.9;
        summaries[speech].music = 0.1;
    });
    // 30 s of picture, 46 s of music: a long overrun.
    beginCycle(30, {{main, 46, Kind::longer}}, {main});
    openLengthDialog(window.get(), *state);
    LengthDialog* dialog = shownDialog();
    ASSERT_TRUE(dialog);
    auto* duck = child<QCheckBox>(dialog, QStringLiteral("lengthDialog.duck"));
    ASSERT_TRUE(duck);
    // isVisibleTo asks whether the box would show with the dialog, so the answer does not depend
    // on the dialog's own state on screen.
    EXPECT_FALSE(duck->isVisibleTo(dialog));
    child<QRadioButton>(dialog, choiceName(Choice::zizurOrer))->setChecked(true);
    EXPECT_TRUE(duck->isVisibleTo(dialog));
    duck->setChecked(true);
    QTest::mouseClick(child<QPushButton>(dialog, QStringLiteral("lengthDialog.continue")), Qt::LeftButton);
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->resolutions.at(main), LengthResolution::zizurOrer());
    // The map is keyed by the music file and lists the speech tracks that it should give way to.
    EXPECT_EQ(submitted->duck.at(main), std::vector<fs::path>{speech});
}

TEST_F(LengthDialogWindowTest, CopyLinkPutsTheCountOnTheClipboard) {
    const fs::path odd = "/music/Mix <b>&amp;.wav";
    beginCycle(10, {{odd, 10.03, Kind::slightlyLonger}}, {odd});
    std::vector<QUrl> handedOn;
    // The second callback takes links the dialog does not handle itself. It refers to handedOn,
    // which therefore has to outlive the dialog's use of it.
    openLengthDialog(window.get(), *state, {nullptr, [&](const QUrl& url) { handedOn.push_back(url); }});
    LengthDialog* dialog = shownDialog();
    ASSERT_TRUE(dialog);
    // The file name is shown as text, never as markup.
    auto* message = child<QLabel>(dialog, QStringLiteral("lengthDialog.message"));
    // The name contains "<b>", which must arrive in the label's rich text in escaped form. The
    // link carries 3, from 0.03 s at 25 fps.
    EXPECT_TRUE(message->text().contains(QStringLiteral("&lt;b&gt;")));
    EXPECT_TRUE(message->text().contains(QStringLiteral("href=\"tarvello-copy://3\"")));

    EXPECT_TRUE(dialog->handleCopyLink(QStringLiteral("tarvello-copy://17")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("17"));
    EXPECT_TRUE(child<QLabel>(dialog, QStringLiteral("lengthDialog.copied"))->isVisible());
    EXPECT_TRUE(dialog->handleCopyLink(QStringLiteral("tarvello-copy:")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("3"));
    // A foreign address answers false and goes to the callback. The count of one also proves that
    // the two copy links before it were not passed on.
    EXPECT_FALSE(dialog->handleCopyLink(QStringLiteral("https://example.org/")));
    EXPECT_EQ(handedOn.size(), 1u);
    EXPECT_TRUE(testing::spinUntil([&] { return !child<QLabel>(dialog, QStringLiteral("lengthDialog.copied"))->isVisible(); }, 5s));
    state->cancelLengthDialog();
}

// The contrast ratio of two colours, from their relative luminance (1 to 21).
double contrastRatio(const QColor& a, const QColor& b) {
    // Each channel is brought from its sRGB value to linear light before weighting. Black against
    // white gives 1.05 / 0.05 = 21, and equal colours give 1; taking max and min makes the order
    // of the arguments irrelevant.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Every text of the dialog stands out from the dialog's own background in
// both appearances, also when the appearance changes while it is open.
TEST_F(LengthDialogWindowTest, InkFollowsTheApplicationsAppearanceWhileOpen) {
    // The appearance changes the palette of the whole application, which the tests after this one
    // share, so it is kept here and put back at the end.
    const QPalette savedPalette = QApplication::palette();
    ApplicationAppearance::apply(Appearance::light);
    beginCycle(10, {{"/c.wav", 12, Kind::longer}}, {"/c.wav"});
    openLengthDialog(window.get(), *state);
    LengthDialog* dialog = shownDialog();
    ASSERT_TRUE(dialog);
    // Starts with the appearance already in force, then switches in both directions while the
    // dialog is open.
    for (Appearance appearance : {Appearance::light, Appearance::dark, Appearance::light}) {
        const char* shade = appearance == Appearance::dark ? "dark" : "light";
        ApplicationAppearance::apply(appearance);
        QCoreApplication::processEvents();
        const QImage shot = dialog->grab().toImage();
        // A pixel close to the corner, clear of the labels, stands for the background as it was
        // really painted. The ink comes from each label's palette.
        const QColor background = shot.pixelColor(3, 3);
        EXPECT_EQ(background.lightness() < 128, appearance == Appearance::dark) << shade;
        int checked = 0;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty()) continue;
            ++checked;
            EXPECT_GE(contrastRatio(label->palette().color(QPalette::WindowText), background), 3.0)
                << shade << ": " << label->text().toStdString();
        }
        // Without a lower bound the loop would pass even if it had skipped every label as hidden
        // or empty.
        EXPECT_GE(checked, 4) << shade;
    }
    state->cancelLengthDialog();
    QApplication::setPalette(savedPalette);
}

}  // namespace
}  // namespace tarvello
