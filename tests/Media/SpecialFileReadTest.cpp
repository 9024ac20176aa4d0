// Something that is not a regular file, under a WAV or AIFF name: every direct
// reader answers at once (nothing, or a clear refusal) and never waits on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/MediaReadHandle.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/WavMetadata.h"
#include "Tarvello/Media/WavMetadataError.h"
#include "Media/WavTestFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpecialFileReadTest : public ::testing::Test {
protected:
    // Each kind under a WAV and an AIFF name, since the readers go by the name.
    void SetUp() override {
        ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
        fs::create_symlink(dir_ / "fifo.wav", dir_ / "fifo.aif");
        for (const char* ext : {".wav", ".aif"}) {
            fs::create_symlink(dir_ / "fifo.wav", dir_ / ("linked" + std::string(ext)));
            fs::create_symlink("/dev/null", dir_ / ("device" + std::string(ext)));
            fs::create_directory(dir_ / ("folder" + std::string(ext)));
        }
        writeBytes(dir_ / "plain.wav",
                   wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({1, 2}))}));
        writeBytes(dir_ / "tagged.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                                 riffChunk("iXML", {'<', 'x', '/', '>'}),
                                                 riffChunk("data", pcm16({1, 2}))}));
    }

    // Runs `call` on a thread of its own. When it is still running after the
    // time-out, the FIFO is opened and closed for writing until the call ends, so
    // that a blocked open or read returns and the test fails instead of hanging.
    bool returnsPromptly(const std::function<void()>& call) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        const bool prompt = done;
        while (!done) {
            int fd = ::open((dir_ / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(5ms);
        }
        worker.join();
        return prompt;
    }

    // The carry-over refuses the file with its own error and leaves the other one alone.
    void expectRefused(const fs::path& source, const fs::path& target, const fs::path& refused) {
        const auto plain = readBytes(dir_ / "plain.wav");
        try {
            WavMetadata::copyChunks(source, target, {{"IART", "x"}});
            ADD_FAILURE() << "no error for " << refused;
        } catch (const WavMetadataError& error) {
            EXPECT_EQ(error.errorCase(), WavMetadataError::Case::notRegularFile);
            EXPECT_EQ(error.path(), refused);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(readBytes(dir_ / "plain.wav"), plain);
    }

    TempDir dir_;
};

TEST_F(SpecialFileReadTest, EveryReaderRefusesAtOnce) {
    const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> readers[] = {
        {"wav inspect", [](const fs::path& wav, const fs::path&) { EXPECT_FALSE(WAVPCMInspector::inspect(wav)); }},
        {"wav silence",
         [](const fs::path& wav, const fs::path&) { EXPECT_FALSE(WAVPCMInspector::leadingSilence(wav, 5)); }},
        {"wav samples",
         [](const fs::path& wav, const fs::path&) { EXPECT_FALSE(WAVPCMInspector::readSamples(wav, 1 << 20)); }},
        {"aiff inspect", [](const fs::path&, const fs::path& aif) { EXPECT_FALSE(AIFFPCMInspector::inspect(aif)); }},
        {"aiff silence",
         [](const fs::path&, const fs::path& aif) { EXPECT_FALSE(AIFFPCMInspector::leadingSilence(aif, 5)); }},
        {"aiff samples",
         [](const fs::path&, const fs::path& aif) { EXPECT_FALSE(AIFFPCMInspector::readSamples(aif, 1 << 20)); }},
        {"read handle",
         [](const fs::path& wav, const fs::path&) {
             EXPECT_FALSE(MediaReadHandle::open(wav));
             try {
                 MediaReadHandle::openChecked(wav);
                 ADD_FAILURE() << "opened";
             } catch (const std::system_error& error) {
                 EXPECT_TRUE(isNotRegularFileError(error)) << error.what();
             }
         }},
        {"carry-over source",
         [this](const fs::path& wav, const fs::path&) { expectRefused(wav, dir_ / "plain.wav", wav); }},
        {"carry-over target",
         [this](const fs::path& wav, const fs::path&) { expectRefused(dir_ / "tagged.wav", wav, wav); }},
    };
    for (std::string kind : {"fifo", "linked", "device", "folder"}) {
        const fs::path wav = dir_ / (kind + ".wav"), aif = dir_ / (kind + ".aif");
        for (const auto& [name, read] : readers)
            EXPECT_TRUE(returnsPromptly([&, &read = read] { read(wav, aif); })) << kind << ": " << name;
    }
}

}  // namespace
}  // namespace tarvello
