/*
 * Checks the sample storage under the upmix engine: quality gates and the error texts made from
 * them, buffers held in memory or backed by a scratch file, the allocator that chooses between the
 * two, and the views laid over them. The tests of file-backed storage share the temporary
 * workspace folder and count its entries afterwards, so a release, a refused reservation or a
 * killed process that left something behind would show. The allocator's test hooks are static, so
 * a test that sets one has to reset it before anything asks the real system.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {
namespace {

using Backing = VadeziSignalBuffer::Backing;

// Counts by name prefix, so other entries in the shared workspace folder do not disturb the
// result. The prefix has to match the names given to scratch files; with a different one the count
// would stay 0 and the callers' checks would prove nothing.
int scratchEntries() {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().starts_with("tarvello-cinema-scratch-")) ++found;
    return found;
}

TEST(VadeziQCGate, VerdictAndLabels) {
    // The last argument tells whether the limit is a maximum or a minimum. The limit itself passes
    // both ways: 85 against 85 is fine as either, while 85.01 breaks the maximum.
    EXPECT_TRUE(VadeziQCGate("headroom.peak", 85, 85, true).passed);
    EXPECT_TRUE(VadeziQCGate("headroom.peak", 85, 85, false).passed);
    EXPECT_FALSE(VadeziQCGate("headroom.peak", 85.01, 85, true).passed);
    // A value that is not finite fails whatever the limit. Minus infinity is below 0 and would
    // pass a plain comparison with a maximum.
    EXPECT_FALSE(VadeziQCGate("headroom.peak", std::nan(""), 1e300, true).passed);
    EXPECT_FALSE(VadeziQCGate("headroom.peak", -INFINITY, 0, true).passed);
    EXPECT_EQ(VadeziQCGate("x", 1, 2, true).unit, "dB");
    EXPECT_EQ(VadeziQCGate::labelKey("guardrail.lfe"), "vadezi.qc.lfe");
    EXPECT_EQ(VadeziQCGate::labelKey("vadeziLoudness.final"), "vadezi.qc.finalLoudness");
    // Keys match exactly: one trailing space is enough to fall back to the unknown label.
    EXPECT_EQ(VadeziQCGate::labelKey("guardrail.lfe "), "vadezi.qc.unknown");
    EXPECT_EQ(VadeziQCGate("guardrail.lfe", 0, 0, true).displayName(), VadeziLocalization::text("vadezi.qc.lfe"));
    // The equality above would also hold if the lookup merely returned the key, so this rules that
    // out.
    EXPECT_NE(VadeziQCGate("guardrail.lfe", 0, 0, true).displayName(), "vadezi.qc.lfe");
}

TEST(VadeziUpmixError, DescriptionsAndGateSummary) {
    const std::string loud = VadeziLocalization::text("vadezi.qc.finalLoudness");
    // The first gate passes (0.1 is under the maximum 1), the second fails upwards (86.2 over 85)
    // and the third fails downwards (0.5 under the minimum 0.7) with an empty unit.
    const std::vector<VadeziQCGate> gates{VadeziQCGate("downmix.broadband", 0.1, 1, true),
                                          VadeziQCGate("vadeziLoudness.final", 86.2, 85, true),
                                          VadeziQCGate("downmix.correlation", 0.5, 0.7, false, "")};
    // Each failed gate tells its value and the limit it missed, never a comparison that does not hold.
    const std::string item = VadeziLocalization::text("vadezi.error.qualityGate.item");
    // Passed gates are left out, the rest are joined by a comma in their given order. Values get
    // two decimals, and an empty unit must not leave a trailing space.
    EXPECT_EQ(VadeziUpmixError::gateSummary(gates),
              formatLocalized(item, {loud, "86.20 dB", "85.00 dB"}) + ", " +
                  formatLocalized(item, {VadeziLocalization::text("vadezi.qc.correlation"), "0.50", "0.70"}));
    EXPECT_EQ(VadeziUpmixError::gateSummary({gates[0]}), "");
    const auto failed = VadeziUpmixError::qualityGateFailed({gates[1]});
    EXPECT_NE(failed.errorDescription().find(formatLocalized(item, {loud, "86.20 dB", "85.00 dB"})), std::string::npos);
    // -8.66 lies above the maximum of -10, so this gate fails. Its text uses the minus sign
    // U+2212, not the ASCII hyphen.
    const VadeziQCGate quiet("downmix.broadband", -8.66, -10, true);
    EXPECT_EQ(VadeziUpmixError::gateSummary({quiet}),
              formatLocalized(item, {quiet.displayName(), "\u22128.66 dB", "\u221210.00 dB"}));

    EXPECT_NE(VadeziUpmixError::sourceUnreadable("Mix.wav").errorDescription().find("Mix.wav"), std::string::npos);
    EXPECT_NE(VadeziUpmixError::notStereo(6).errorDescription().find('6'), std::string::npos);
    EXPECT_NE(VadeziUpmixError::scratchSpaceUnavailable(17).errorDescription().find("17"), std::string::npos);
    // The detail given to writeFailed must not reach the text for the user, so two different
    // details give the same description.
    EXPECT_EQ(VadeziUpmixError::writeFailed("a").errorDescription(),
              VadeziUpmixError::writeFailed("secret detail").errorDescription());
    EXPECT_EQ(VadeziUpmixError::writeFailed("x").errorDescription(), VadeziLocalization::text("vadezi.error.write"));

    for (const auto& e : {VadeziUpmixError::emptySource(), VadeziUpmixError::silentSource(),
                          VadeziUpmixError::scratchCapacityUnavailable(), VadeziUpmixError::writeFailed("")}) {
        EXPECT_FALSE(e.isCancellation());
        // rfind with position 0 tests only the start of the string, so a result of 0 would mean
        // that the raw localization key came back untranslated.
        EXPECT_NE(e.errorDescription().rfind("vadezi.error.", 0), 0u) << e.localizationKey();
    }
    EXPECT_TRUE(VadeziUpmixError::cancelled().isCancellation());
}

TEST(VadeziUpmixError, ChannelSuffixesAndNames) {
    using C = VadeziChannel;
    // The side surrounds change their suffix with the layout, Ls in 5.1 but Lss in 7.1. The rear
    // surrounds and the LFE keep theirs in both.
    EXPECT_EQ(VadeziChannelNaming::suffix(C::leftSideSurround, VadeziLayout::fiveOne), "Ls");
    EXPECT_EQ(VadeziChannelNaming::suffix(C::leftSideSurround, VadeziLayout::sevenOne), "Lss");
    EXPECT_EQ(VadeziChannelNaming::suffix(C::rightSideSurround, VadeziLayout::sevenOne), "Rss");
    for (auto layout : {VadeziLayout::fiveOne, VadeziLayout::sevenOne}) {
        EXPECT_EQ(VadeziChannelNaming::suffix(C::leftRearSurround, layout), "Lrs");
        EXPECT_EQ(VadeziChannelNaming::suffix(C::rightRearSurround, layout), "Rrs");
        EXPECT_EQ(VadeziChannelNaming::suffix(C::lfe, layout), "LFE");
    }
    // Goes through allCases instead of a fixed list, so a channel added there without a display
    // name is caught too.
    for (auto channel : allCases<VadeziChannel>())
        EXPECT_NE(VadeziChannelNaming::displayName(channel).rfind("audio.channel.", 0), 0u) << rawValue(channel);
}

TEST(VadeziSignalBuffer, BothBackingsStartZeroedAndKeepValues) {
    for (auto backing : {Backing::memory, Backing::fileBacked}) {
        // 100000 doubles of 8 bytes make the 800000 bytes expected below.
        VadeziSignalBuffer buffer(100000, backing);
        ASSERT_NE(buffer.basePointer(), nullptr);
        EXPECT_EQ(buffer.byteCount(), 800000);
        auto samples = buffer.samples();
        ASSERT_EQ(samples.size(), 100000u);
        for (double x : samples) ASSERT_EQ(x, 0.0);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = double(i) * 0.5;
        // Discarding may give up resident pages but never contents, with either flag. The samples
        // were just written, so losing unsaved pages would show in the next loop.
        buffer.discardResidentPages(true);
        buffer.discardResidentPages(false);
        // Halves of these integers are exact in a double, so plain equality is right. With 4 KiB
        // pages of 512 doubles, a stride of 997 lands on a different page at each probe.
        for (std::size_t i = 0; i < samples.size(); i += 997) ASSERT_EQ(buffer.samples()[i], double(i) * 0.5);
        if (backing == Backing::fileBacked)
            EXPECT_GE(buffer.reservedBytes(), 800000);
        else
            EXPECT_EQ(buffer.reservedBytes(), 0);

        // Taken before truncation to show that a view keeps its own count. truncate lowers only
        // the buffer's count and keeps the storage at 800000 bytes, so the old view can still read
        // index 99999.
        const VadeziSignalView before(buffer);
        buffer.truncate(100000);
        buffer.truncate(10);
        EXPECT_EQ(buffer.count(), 10);
        EXPECT_EQ(buffer.byteCount(), 800000);
        EXPECT_EQ(buffer.samples()[9], 4.5);
        EXPECT_EQ(before.count, 100000);
        EXPECT_EQ(before[99999], 99999 * 0.5);
    }
    EXPECT_EQ(scratchEntries(), 0);
}

TEST(VadeziSignalBuffer, EmptyBufferTakesNothing) {
    // A count of zero reserves nothing even when a file is asked for. The base pointer is then
    // null, and discarding pages and making a view have to cope with that.
    VadeziSignalBuffer buffer(0, Backing::fileBacked);
    EXPECT_EQ(buffer.basePointer(), nullptr);
    EXPECT_EQ(buffer.byteCount(), 0);
    EXPECT_TRUE(buffer.samples().empty());
    EXPECT_EQ(buffer.reservedBytes(), 0);
    buffer.discardResidentPages(true);
    const VadeziSignalView view(buffer);
    EXPECT_TRUE(view.isEmpty());
    EXPECT_EQ(view.base, nullptr);
}

TEST(VadeziScratchAllocator, ChoicesAndHooks) {
    // Rounds up to whole units of 2^30 bytes: 8 bytes need 1, exactly 2^30 still 1, and 8 bytes
    // more need 2.
    EXPECT_EQ(VadeziScratchAllocator::requiredGigabytes(8), 1);
    EXPECT_EQ(VadeziScratchAllocator::requiredGigabytes(std::int64_t{1} << 30), 1);
    EXPECT_EQ(VadeziScratchAllocator::requiredGigabytes((std::int64_t{1} << 30) + 8), 2);
    // The three results fit 70 bytes plus 30 for each channel: 70 + 6 * 30 = 250 and 70 + 8 * 30 =
    // 310.
    EXPECT_EQ(VadeziScratchAllocator::estimatedBytesPerFrame(6), 250);
    EXPECT_EQ(VadeziScratchAllocator::estimatedBytesPerFrame(8), 310);
    EXPECT_EQ(VadeziScratchAllocator::estimatedBytesPerFrame(0), 70);

    // The pair fits a limit of a quarter of physical memory: 4003 / 4 is 1000.75, so 1000 bytes
    // stay in memory and 1001 go to disk.
    VadeziScratchAllocator::physicalMemoryOverrideForTesting = [] { return std::optional<std::uint64_t>(4003); };
    EXPECT_EQ(VadeziScratchAllocator::forEstimatedBytes(1000), VadeziScratchAllocator::inMemory);
    EXPECT_EQ(VadeziScratchAllocator::forEstimatedBytes(1001), VadeziScratchAllocator::onDisk);
    // When the memory size is unknown, even a single byte goes to disk.
    VadeziScratchAllocator::physicalMemoryOverrideForTesting = [] { return std::optional<std::uint64_t>(); };
    EXPECT_EQ(VadeziScratchAllocator::forEstimatedBytes(1), VadeziScratchAllocator::onDisk);
    VadeziScratchAllocator::physicalMemoryOverrideForTesting.reset();

    bool asked = false;
    // The hook holds a reference to the local flag, so it must be reset before this test returns.
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting = [&] {
        asked = true;
        return std::optional<std::int64_t>();
    };
    EXPECT_EQ(VadeziScratchAllocator::availableScratchBytes(), std::nullopt);
    EXPECT_TRUE(asked);
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting.reset();
    const auto free = VadeziScratchAllocator::availableScratchBytes();
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);

    auto buffer = VadeziScratchAllocator::onDisk.buffer(16);
    EXPECT_EQ(buffer->backing(), Backing::fileBacked);
}

TEST(VadeziSignalBuffer, ReservationBeyondTheVolumeFailsCleanly) {
    // Far more than any test volume holds: the reservation is refused at once.
    const std::int64_t count = std::int64_t{1} << 50;
    try {
        VadeziSignalBuffer buffer(count, Backing::fileBacked);
        FAIL() << "reserved 8 PiB";
    } catch (const VadeziUpmixError& e) {
        // Either outcome is a proper refusal: the free space is found too small beforehand, or the
        // reservation itself fails. The first reports the need in units of 2^30 bytes, here 2^53 /
        // 2^30 = 8388608.
        ASSERT_TRUE(e.errorCase() == VadeziUpmixError::Case::scratchSpaceUnavailable ||
                    e.errorCase() == VadeziUpmixError::Case::writeFailed)
            << e.text();
        if (e.errorCase() == VadeziUpmixError::Case::scratchSpaceUnavailable)
            EXPECT_EQ(e.number(), VadeziScratchAllocator::requiredGigabytes(count * 8));
        else
            EXPECT_TRUE(e.text().starts_with("scratch reserve: ")) << e.text();
    }
    // A constructor that throws never gets its destructor run, so this shows that the failed
    // construction left no file of its own.
    EXPECT_EQ(scratchEntries(), 0);
}

TEST(VadeziSignalBuffer, KilledHolderLeavesNoScratch) {
    const auto folder = TarvelloTemporaryWorkspace::directory();
    // Counts every entry, not just those with the scratch prefix, so a leftover under another name
    // would be noticed.
    const auto entriesBefore = std::distance(std::filesystem::directory_iterator(folder), {});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never fall back into the test runner. It waits in pause until killed, or
    // leaves through _exit, which skips the exit handlers inherited from the parent.
    if (child == 0) {
        ::close(ready[0]);
        try {
            auto a = VadeziScratchAllocator::onDisk.buffer(1 << 20);
            auto b = VadeziScratchAllocator::onDisk.buffer(1 << 16);
            a->samples()[0] = 1;
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    // The parent has closed its write end, so a child that dies early ends the wait with a hang-up
    // and the read below gets 0 bytes instead of 1. The limit of 20 seconds covers a child that
    // hangs.
    pollfd wait{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 20000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting first makes sure the child is gone before the folder is counted. SIGKILL cannot be
    // caught, so no destructor ran, and WIFSIGNALED tells this end from the child's own exit with
    // 3.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), entriesBefore);
    EXPECT_EQ(scratchEntries(), 0);
}

TEST(VadeziSignalView, ViewsAndLending) {
    EXPECT_TRUE(VadeziSignalView::empty.isEmpty());
    EXPECT_EQ(VadeziSignalView::empty.begin(), VadeziSignalView::empty.end());

    const std::vector<std::vector<double>> arrays{{}, {1, 2, 3, 4, 5}, {-1, -2}};
    const auto counts = withVadeziSignalViews(arrays, [&](const std::vector<VadeziSignalView>& views) {
        std::vector<std::int64_t> c;
        for (std::size_t i = 0; i < views.size(); ++i) {
            c.push_back(views[i].count);
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
            // returns a vector.
            EXPECT_EQ(views[i].toArray(), arrays[i]);
        }
        return c;
    });
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 5, 2}));
    int calls = 0;
    // With no arrays the body still runs, exactly once, with an empty list.
    withVadeziSignalViews(std::vector<std::vector<double>>{}, [&](const std::vector<VadeziSignalView>& views) {
        ++calls;
        EXPECT_TRUE(views.empty());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(withVadeziSignalViews(arrays, [](const auto&) -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);

    std::map<VadeziChannel, std::vector<double>> channelSamples;
    // Each channel's first sample is its own enum number, so views handed out under the wrong
    // channel would show.
    for (auto channel : channels(VadeziLayout::fiveOne)) channelSamples[channel] = {double(int(channel)), 7.0};
    withVadeziChannelViews(channelSamples, [&](const std::map<VadeziChannel, VadeziSignalView>& views) {
        ASSERT_EQ(views.size(), 6u);
        for (const auto& [channel, view] : views) {
            EXPECT_EQ(view[0], double(int(channel)));
            EXPECT_EQ(view.slice(1, 2)[0], 7.0);
        }
    });
}

}  // namespace
}  // namespace tarvello
