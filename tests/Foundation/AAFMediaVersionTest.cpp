/*
 * Checks how AAFMediaVersion fingerprints a media file: the digest of all its bytes, its file
 * state and, where the chunk walk finds one integer PCM payload, that payload's offset, length and
 * digest. Small builders assemble WAVE files byte by byte, and a shared folder holds four files
 * that ffmpeg makes once for the suite. versionFailureOf turns a thrown failure into a comparable
 * value, while CheckHook uses the cancellation check as the place to disturb files in the middle
 * of a capture. The tests go from plain captures to copies, recapture and verify, and end with the
 * JSON form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
using VersionCase = AAFMediaVersion::FailureCase;

// Reads in binary mode, up to the end of the stream. A file that cannot be opened gives an empty
// string, so a comparison with expected bytes fails instead of throwing.
std::string bytesOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An existing file is truncated and keeps its inode, so this rewrites in place. The temporary
// stream closes at the end of the statement, which puts the bytes in the file before the next line
// runs.
void writeFileBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void appendFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Lowest byte first, whatever the host's own order: 48000 is 0xBB80 and becomes 80 BB 00 00.
std::string littleEndianWord(std::uint32_t v) {
    return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
std::string littleEndianHalf(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
// The size field counts the payload without its pad byte: "abc" gives a size of 3 but 12 bytes in
// all, 4 for the id, 4 for the size, 3 of payload and 1 of padding. A declared value replaces only
// the size field, which makes chunks that claim more than they hold.
std::string riffChunk(const std::string& id, const std::string& payload, std::optional<std::uint32_t> declared = {}) {
    std::string out = id + littleEndianWord(declared.value_or(static_cast<std::uint32_t>(payload.size()))) + payload;
    if (payload.size() % 2) out += '\0';
    return out;
}
// A "fmt " payload: 16 bytes, or 40 for the extensible form with a sub-format.
std::string formatPayload(std::uint16_t tag, std::uint16_t subFormat = 1, bool guidTail = true) {
    // Tag, 2 channels, 48000 frames a second, 288000 bytes a second, 6 bytes a frame (2 channels
    // of 3 bytes) and 24 bits a sample: 16 bytes together.
    std::string out = littleEndianHalf(tag) + littleEndianHalf(2) + littleEndianWord(48000) + littleEndianWord(48000 * 6) + littleEndianHalf(6) + littleEndianHalf(24);
    if (tag != 0xFFFE) return out;
    // The extension announces the 22 bytes that follow its own size field. With the sub-format
    // these 12 bytes and the 12 of the tail bring the payload from 16 to 40.
    out += littleEndianHalf(22) + littleEndianHalf(24) + littleEndianWord(3) + littleEndianHalf(subFormat) + littleEndianHalf(0);
    const char tail[] = {0x00, 0x00, 0x10, 0x00, char(0x80), 0x00, 0x00, char(0xAA), 0x00, 0x38, char(0x9B), 0x71};
    // The length is given because the bytes contain zeros; taken as a C string, the tail would end
    // at its first byte.
    std::string t(tail, 12);
    // Changes just the last byte, so the sub-format number in front still says 1 and only a
    // comparison of the whole GUID can tell the difference.
    if (!guidTail) t[11] = 0x72;
    return out + t;
}
// The RIFF size leaves out its own 8-byte header but includes the 4 bytes of "WAVE", hence the 4
// added to the body. As in riffChunk, a declared value changes the field and not the bytes.
std::string riffWave(const std::string& body, std::optional<std::uint32_t> declared = {}) {
    return "RIFF" + littleEndianWord(declared.value_or(static_cast<std::uint32_t>(body.size() + 4))) + "WAVE" + body;
}

// The offset of the first "data" chunk's payload, found by plain search.
std::int64_t dataPayloadOffset(const std::string& bytes) { return static_cast<std::int64_t>(bytes.find("data")) + 8; }

// An empty result means that the work finished, so comparing it with an expected case fails. An
// exception of an unrelated type is not caught here and fails the test by itself.
std::optional<VersionCase> versionFailureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const AAFMediaVersion::Failure& failure) {
        return failure.failureCase();
    }
    return std::nullopt;
}

// Counts the cancellation checks of one capture and acts at one of them:
// check 1 is before the open, 2 before the first block, 3 after the first block.
struct CheckHook {
    int calls = 0;
    int at = 3;
    std::function<bool()> action;
    AAFMediaVersion::CancellationCheck check() {
        // The action runs at the check numbered `at` and at no other, because && skips it while
        // the count differs. Its result is the answer to the capture: true cancels, false lets it
        // go on. The lambda holds a pointer to the hook, so the hook must outlive the capture.
        return [this] { return ++calls == at && action(); };
    }
};

// The ffmpeg files are costly and are only read, so they belong to the suite through the static
// folder_. Whatever a test writes goes into dir_, which is new for each test because gtest builds
// a new fixture object.
class AAFMediaVersionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        const struct {
            const char* name;
            std::vector<std::string> arguments;
        } made[] = {
            {"pcm24.wav", {"-c:a", "pcm_s24le"}},
            {"float.wav", {"-c:a", "pcm_f32le"}},
            {"rf64.wav", {"-c:a", "pcm_s24le", "-rf64", "always"}},
            {"sound.aif", {"-c:a", "pcm_s16be"}},
        };
        for (const auto& m : made) {
            // A quarter of a second at 48000 Hz is 12000 frames, written as two channels. The
            // expected payload size further down depends on these numbers.
            std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=997:sample_rate=48000:duration=0.25",
                                          "-ac", "2", "-metadata", "title=odd"};
            args.insert(args.end(), m.arguments.begin(), m.arguments.end());
            // The output path comes last, since ffmpeg applies options to the file named after
            // them.
            args.push_back((folder_->path() / m.name).string());
            runFFmpeg(args);
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Usable only between the suite's set-up and tear-down, because folder_ is null outside them.
    static fs::path made(const char* name) { return folder_->path() / name; }

    TempDir dir_;
    static TempDir* folder_;
};

TempDir* AAFMediaVersionTest::folder_ = nullptr;

// Compares the capture with two outside tools, so an error shared by the product's reader and its
// digest code cannot hide itself.
TEST_F(AAFMediaVersionTest, AudioDigestIsTheDataPayloadAsDdCutsIt) {
    const fs::path wav = made("pcm24.wav");
    const AAFMediaVersion version = AAFMediaVersion::capture(wav);
    const std::string bytes = bytesOfFile(wav);
    // Stops the test here if a field is absent; the lines below dereference all three.
    ASSERT_TRUE(version.audioOffset && version.audioBytes && version.audioSHA256);
    EXPECT_EQ(*version.audioOffset, dataPayloadOffset(bytes));
    // 12000 frames of 2 channels with 3 bytes each are 72000 bytes.
    EXPECT_EQ(*version.audioBytes, 48000 / 4 * 2 * 3);

    const fs::path payload = dir_ / "payload.raw";
    // With these flags dd takes skip and count as bytes; without them it would count blocks and
    // cut out a different range.
    const auto dd = runTool({"/usr/bin/dd", "if=" + wav.string(), "of=" + payload.string(), "iflag=skip_bytes,count_bytes",
                             "skip=" + std::to_string(*version.audioOffset), "count=" + std::to_string(*version.audioBytes),
                             "status=none"});
    ASSERT_EQ(dd.exitCode, 0) << dd.output;
    const auto sum = runTool({"/usr/bin/sha256sum", payload.string()});
    const auto whole = runTool({"/usr/bin/sha256sum", wav.string()});
    // sha256sum prints the digest, then the file name, so the first 64 characters are the
    // hexadecimal digest.
    EXPECT_EQ(*version.audioSHA256, sum.output.substr(0, 64));
    EXPECT_EQ(version.sha256, whole.output.substr(0, 64));
    EXPECT_EQ(version.fileState.bytes, static_cast<std::int64_t>(bytes.size()));

    // Float samples, an RF64 header and an AIFF file yield no audio range, and the three fields
    // are absent together. The digest of the whole file is still taken.
    for (const char* none : {"float.wav", "rf64.wav", "sound.aif"}) {
        const AAFMediaVersion other = AAFMediaVersion::capture(made(none));
        EXPECT_FALSE(other.audioSHA256 || other.audioOffset || other.audioBytes) << none;
        EXPECT_EQ(other.sha256, sha256Hex(bytesOfFile(made(none)))) << none;
    }
}

// A range is expected for exactly one non-empty data chunk and exactly one integer PCM format
// chunk, in either order, with sizes that fit the file. In the row with the odd chunk, the header
// (12), the format (24) and LIST (11) end at 47; the pad byte moves the data chunk to 48 and its
// payload to 56.
TEST_F(AAFMediaVersionTest, TheChunkWalkFindsOnlyAnIntegerPCMPayload) {
    // An even length needs no pad byte, and a run of one repeated byte cannot contain the text
    // "data" that dataPayloadOffset searches for.
    const std::string samples(600, '\x11'), pcm = riffChunk("fmt ", formatPayload(1));
    const struct {
        const char* name;
        std::string bytes;
        bool range;
    } cases[] = {
        {"16-byte PCM format", riffWave(pcm + riffChunk("data", samples)), true},
        {"odd chunk before the data is padded", riffWave(pcm + riffChunk("LIST", "abc") + riffChunk("data", samples)), true},
        {"format after the data", riffWave(riffChunk("data", samples) + pcm), true},
        {"extensible PCM", riffWave(riffChunk("fmt ", formatPayload(0xFFFE)) + riffChunk("data", samples)), true},
        {"extensible float", riffWave(riffChunk("fmt ", formatPayload(0xFFFE, 3)) + riffChunk("data", samples)), false},
        {"extensible with a foreign GUID", riffWave(riffChunk("fmt ", formatPayload(0xFFFE, 1, false)) + riffChunk("data", samples)), false},
        {"format tag 3", riffWave(riffChunk("fmt ", formatPayload(3)) + riffChunk("data", samples)), false},
        {"two data chunks", riffWave(pcm + riffChunk("data", samples) + riffChunk("data", samples)), false},
        {"two format chunks", riffWave(pcm + pcm + riffChunk("data", samples)), false},
        {"zero-length data", riffWave(pcm + riffChunk("data", "") + riffChunk("junk", samples)), false},
        {"no format at all", riffWave(riffChunk("data", samples)), false},
        {"RIFF size beyond the file", riffWave(pcm + riffChunk("data", samples), 5000), false},
        {"chunk beyond the RIFF", riffWave(pcm + riffChunk("data", samples, 9000)), false},
        {"short format chunk", riffWave(riffChunk("fmt ", formatPayload(1).substr(0, 14)) + riffChunk("data", samples)), false},
        {"shorter than a header", riffWave(pcm).substr(0, 40), false},
        {"RF64 header", "RF64" + riffWave(pcm + riffChunk("data", samples)).substr(4), false},
    };
    for (const auto& c : cases) {
        const fs::path file = dir_ / "walk.wav";
        fs::remove(file);
        writeFileBytes(file, c.bytes);
        const AAFMediaVersion version = AAFMediaVersion::capture(file);
        // Holds in every row: a header that makes no sense costs the audio range, not the capture.
        EXPECT_EQ(version.sha256, sha256Hex(c.bytes)) << c.name;
        EXPECT_EQ(version.audioSHA256.has_value(), c.range) << c.name;
        // EXPECT does not stop the test, so the second condition keeps a missing range from being
        // dereferenced.
        if (c.range && version.audioSHA256) {
            EXPECT_EQ(*version.audioOffset, dataPayloadOffset(c.bytes)) << c.name;
            EXPECT_EQ(*version.audioBytes, 600) << c.name;
            EXPECT_EQ(*version.audioSHA256, sha256Hex(samples)) << c.name;
        }
    }
}

// Covers sources without ordinary content: an empty file is a valid version with no audio range,
// while a folder, a missing path and a pipe each give a definite failure.
TEST_F(AAFMediaVersionTest, EmptyFilesFoldersAndPipesAreReadOrRefusedWithoutBlocking) {
    const fs::path empty = dir_ / "empty.wav";
    writeFileBytes(empty, "");
    const AAFMediaVersion version = AAFMediaVersion::capture(empty);
    // The SHA-256 of zero bytes.
    EXPECT_EQ(version.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(version.audioSHA256.has_value());

    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(dir_.path()); }), VersionCase::notRegularFile);
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(dir_ / "missing.wav"); }), VersionCase::unavailable);

    const fs::path fifo = dir_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, so the capture gets a thread of its
    // own and a time limit. The async policy matters: a deferred task would not start until get().
    auto captured = std::async(std::launch::async, [&] { return versionFailureOf([&] { AAFMediaVersion::capture(fifo); }); });
    if (captured.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a named pipe blocked";
        // A writer lets the blocked open return, so the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails at once when nobody has the pipe open for reading,
        // so there may be no descriptor to close.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(captured.get(), VersionCase::notRegularFile);
}

// Each change is made at the third check, when the first block has been read. The whole 3000-byte
// file fits in that block, so the digest already covers the old bytes and the change has to show
// in the file's state or at its path.
TEST_F(AAFMediaVersionTest, AFileThatChangesWhileItIsReadIsChanged) {
    const fs::path source = dir_ / "take.wav";
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"appended to", [&] { appendFileBytes(source, "more samples"); }},
        {"rewritten in place a moment later", [&] {
             const int fd = ::open(source.c_str(), O_WRONLY);
             // One byte is replaced at offset 10, so the size stays 3000 and cannot give the
             // change away.
             ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
             // The file system's clock is coarse; the moment is set, not waited for.
             struct stat status {};
             ::fstat(fd, &status);
             // Leaves the access time alone and moves the modification time on by one second.
             // Otherwise the write could fall into the same clock tick as the file's creation and
             // leave the time as it was.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {status.st_mtim.tv_sec + 1, status.st_mtim.tv_nsec}};
             ::futimens(fd, times);
             ::close(fd);
         }},
        {"replaced at its path", [&] {
             // The same bytes arrive under another inode, so the path no longer names the file
             // that the capture opened.
             writeFileBytes(dir_ / "other.wav", bytesOfFile(source));
             fs::rename(dir_ / "other.wav", source);
         }},
    };
    for (const auto& c : cases) {
        // Starts each case from the same content, whatever the case before did to the path.
        writeFileBytes(source, std::string(3000, 'a'));
        CheckHook hook;
        hook.action = [&] {
            c.change();
            // Not a cancellation: the capture goes on and has to notice the change by itself.
            return false;
        };
        EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(source, std::nullopt, std::nullopt, hook.check()); }),
                  VersionCase::changed)
            << c.name;
        // Shows that the capture got as far as the check that makes the change.
        EXPECT_GE(hook.calls, 3) << c.name;
    }
}

TEST_F(AAFMediaVersionTest, ACopyIsExclusivePrivateAndTheVersionOfTheCopy) {
    const fs::path source = made("pcm24.wav"), copy = dir_ / "copy.wav";
    const AAFMediaVersion original = AAFMediaVersion::capture(source);
    const AAFMediaVersion copied = AAFMediaVersion::capture(source, copy, std::stop_token{});
    EXPECT_EQ(bytesOfFile(copy), bytesOfFile(source));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    // The copy is readable and writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The state returned is that of the new file, not of the source, so it can be used to verify
    // the copy later.
    EXPECT_EQ(copied.fileState, AAFMediaVersion::FileState(status));
    EXPECT_EQ(copied.sha256, original.sha256);
    EXPECT_EQ(copied.audioSHA256, original.audioSHA256);

    // An existing file or a symbolic link at the destination is left as it was.
    const fs::path existing = dir_ / "existing.wav", link = dir_ / "link.wav", target = dir_ / "target.wav";
    writeFileBytes(existing, "mine");
    writeFileBytes(target, "theirs");
    // The link's target exists, so a copy that followed the link would overwrite "theirs".
    fs::create_symlink(target, link);
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(source, existing); }), VersionCase::destinationExists);
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(source, link); }), VersionCase::destinationExists);
    EXPECT_EQ(bytesOfFile(existing), "mine");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(bytesOfFile(target), "theirs");
    // The parent folder is not created on the way; its absence counts as a failed write, not as an
    // unavailable source.
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(source, dir_ / "no folder" / "copy.wav"); }), VersionCase::writeFailed);
    // A source that cannot be read creates nothing.
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(dir_ / "missing.wav", dir_ / "never.wav"); }), VersionCase::unavailable);
    EXPECT_FALSE(fs::exists(dir_ / "never.wav"));
}

TEST_F(AAFMediaVersionTest, ACancelledOrFailedCopyLeavesNoDestinationButNeverRemovesAnotherFile) {
    const fs::path source = dir_ / "long.wav", copy = dir_ / "copy.wav";
    writeFileBytes(source, std::string(3u << 20, 'b'));  // three blocks

    CheckHook cancel;
    cancel.action = [] { return true; };
    // In this overload the destination is the third argument; in the one that takes a stop token
    // it is the second.
    EXPECT_THROW(AAFMediaVersion::capture(source, std::nullopt, copy, cancel.check()), CancellationError);
    EXPECT_FALSE(fs::exists(copy));

    std::stop_source stop;
    // The stop is requested before the capture starts, unlike the hook, which cancels after the
    // first block.
    stop.request_stop();
    EXPECT_THROW(AAFMediaVersion::capture(source, copy, stop.get_token()), CancellationError);
    EXPECT_FALSE(fs::exists(copy));

    CheckHook grow;
    grow.action = [&] {
        appendFileBytes(source, "x");
        return false;
    };
    EXPECT_EQ(versionFailureOf([&] { AAFMediaVersion::capture(source, std::nullopt, copy, grow.check()); }), VersionCase::changed);
    EXPECT_FALSE(fs::exists(copy));

    // Someone else's file put at the path while the copy ran stays.
    CheckHook swap;
    // The unfinished copy is moved aside and another file takes its name before the cancellation.
    // A clean-up that went by the path alone would delete that other file.
    swap.action = [&] {
        fs::rename(copy, dir_ / "moved.wav");
        writeFileBytes(copy, "someone else");
        return true;
    };
    EXPECT_THROW(AAFMediaVersion::capture(source, std::nullopt, copy, swap.check()), CancellationError);
    EXPECT_EQ(bytesOfFile(copy), "someone else");
}

TEST_F(AAFMediaVersionTest, RecaptureCopiesOnlyWhatTheRecordedVersionDescribes) {
    const fs::path source = dir_ / "take.wav";
    writeFileBytes(source, riffWave(riffChunk("fmt ", formatPayload(1)) + riffChunk("data", std::string(480, '\x22'))));
    AAFMediaVersion recorded = AAFMediaVersion::capture(source);

    // A recorded version without audio fields asks nothing about the audio; the recapture succeeds
    // and fills them in from the file.
    AAFMediaVersion withoutAudio = recorded;
    withoutAudio.audioSHA256.reset();
    withoutAudio.audioOffset.reset();
    withoutAudio.audioBytes.reset();
    const AAFMediaVersion copy = withoutAudio.recapture(source, dir_ / "copy.wav");
    EXPECT_EQ(copy.audioSHA256, recorded.audioSHA256);
    EXPECT_EQ(copy.sha256, recorded.sha256);

    // One digest is a character short at 63, the other has the right length but capital letters.
    // Both are refused as malformed, which is a different case from a mismatch, and no destination
    // is left.
    for (const std::string& digest : {recorded.sha256.substr(1), std::string(64, 'A')}) {
        AAFMediaVersion bad = recorded;
        bad.sha256 = digest;
        EXPECT_EQ(versionFailureOf([&] { bad.recapture(source, dir_ / "bad.wav"); }), VersionCase::invalidDigest);
        EXPECT_FALSE(fs::exists(dir_ / "bad.wav"));
    }
    AAFMediaVersion otherContent = recorded;
    // Well formed, but not the digest of this file, so the content counts as changed.
    otherContent.sha256 = std::string(64, '0');
    EXPECT_EQ(versionFailureOf([&] { otherContent.recapture(source, dir_ / "other.wav"); }), VersionCase::changed);
    EXPECT_FALSE(fs::exists(dir_ / "other.wav"));
    AAFMediaVersion otherAudio = recorded;
    // The digest of the whole file still matches here; a recorded audio digest is compared as
    // well.
    otherAudio.audioSHA256 = std::string(64, '1');
    EXPECT_EQ(versionFailureOf([&] { otherAudio.recapture(source, dir_ / "other.wav"); }), VersionCase::changed);
    AAFMediaVersion otherState = recorded;
    // A single nanosecond of difference in the modification time is enough to refuse the file,
    // although its content is the same.
    otherState.fileState.modifiedNanoseconds += 1;
    EXPECT_EQ(versionFailureOf([&] { otherState.recapture(source, dir_ / "other.wav"); }), VersionCase::changed);
    EXPECT_FALSE(fs::exists(dir_ / "other.wav"));
}

TEST_F(AAFMediaVersionTest, VerifyReadsOnlyWhenTheStatusChangeTimeAloneMoved) {
    const fs::path source = dir_ / "take.wav";
    writeFileBytes(source, std::string(5000, 'c'));
    const AAFMediaVersion recorded = AAFMediaVersion::capture(source);
    EXPECT_EQ(recorded.verify(source), recorded);

    // A permission change moves only the status-change time: hashed again, same
    // content. The file system's clock is coarse: change until the stamp moves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Flips the read permission for others, 0640 to 0644 and back, so that every round really
    // changes the mode without touching content or modification time.
    for (mode_t mode = 0640;; mode ^= 0004) {
        ASSERT_EQ(::chmod(source.c_str(), mode), 0);
        struct stat now {};
        ASSERT_EQ(::stat(source.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != recorded.fileState.changedSeconds ||
            now.st_ctim.tv_nsec != recorded.fileState.changedNanoseconds)
            break;
        // Ends the otherwise endless loop after ten seconds on a file system whose stamp does not
        // move.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the status-change time never moved";
    }
    const AAFMediaVersion refreshed = recorded.verify(source);
    // verify returns a version with the new state and the old digest. Passing that one on makes
    // the next verify a plain match.
    EXPECT_NE(refreshed.fileState, recorded.fileState);
    EXPECT_EQ(refreshed.sha256, recorded.sha256);
    EXPECT_EQ(refreshed.verify(source), refreshed);

    // Other content under the old times still fails on its digest.
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    const int fd = ::open(source.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "d", 1, 0), 1);
    // Puts access and modification times back after a write that kept the size at 5000. The
    // status-change time cannot be set by a program, so it still tells that something happened.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(versionFailureOf([&] { refreshed.verify(source); }), VersionCase::changed);

    // A new modification time fails without a second look, even over equal content.
    writeFileBytes(source, std::string(5000, 'c'));
    // The content is the recorded one again, but the modification time lies five seconds later,
    // and that alone decides.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {recorded.fileState.modifiedSeconds + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
    EXPECT_EQ(versionFailureOf([&] { recorded.verify(source); }), VersionCase::changed);
    EXPECT_EQ(versionFailureOf([&] { recorded.verify(dir_ / "missing.wav"); }), VersionCase::unavailable);
    EXPECT_EQ(versionFailureOf([&] { recorded.verify(dir_.path()); }), VersionCase::notRegularFile);
}

TEST_F(AAFMediaVersionTest, JSONLeavesAbsentAudioFieldsOut) {
    const AAFMediaVersion pcm = AAFMediaVersion::capture(made("pcm24.wav"));
    const nlohmann::json coded = pcm;
    EXPECT_EQ(coded.get<AAFMediaVersion>(), pcm);
    const AAFMediaVersion plain = AAFMediaVersion::capture(made("float.wav"));
    const nlohmann::json plainCoded = plain;
    // The keys are missing altogether rather than present with null, and reading such an object
    // back gives an equal version.
    EXPECT_FALSE(plainCoded.contains("audioSHA256") || plainCoded.contains("audioOffset") || plainCoded.contains("audioBytes"));
    EXPECT_EQ(plainCoded.get<AAFMediaVersion>(), plain);
    nlohmann::json noDigest = coded;
    // Unlike the audio fields, the file digest is required when reading.
    noDigest.erase("sha256");
    EXPECT_ANY_THROW(noDigest.get<AAFMediaVersion>());
}

}  // namespace
}  // namespace tarvello::testing
