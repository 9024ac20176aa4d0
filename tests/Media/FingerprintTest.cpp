/*
 * Checks a quick fingerprint over five slices of a file, and a hash of all its bytes, against
 * values built a second way. Content from a fixed generator is written to a temporary folder and
 * read back through ContentFingerprint, while the expected value is assembled in memory from the
 * same string. The caller passes the size to the partial fingerprint, so a test can pass one that
 * differs from the file's.
 */
#include <fstream>
#include <stop_token>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Tarvello/Media/Fingerprint.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

// Lowest byte first, whatever the machine's byte order: 262144 (0x40000) gives 00 00 04 and then
// five zeros.
std::string bytesOf(std::int64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

std::string patterned(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void write(const std::filesystem::path& p, const std::string& content) {
    // The temporary stream ends with this statement, which flushes and closes the file before a
    // test reads it.
    std::ofstream(p, std::ios::binary) << content;
}

// The fingerprint input built independently from the description of its layout.
std::string expectedFingerprint(const std::string& content, std::int64_t size) {
    std::string input = "tarvello-partial-fingerprint-v1" + bytesOf(size);
    const std::int64_t t = std::max<std::int64_t>(size - 262144, 0);
    for (std::int64_t i = 0; i < 5; ++i) {
        // Multiplying first makes the last slice end with the file: for 3000001 bytes t is 2737857
        // and slice 4 starts there, while 4 * (t / 4) would start one byte early. Up to 262144
        // bytes t is 0 and all five slices start at 0.
        const std::int64_t offset = i * t / 4;
        input += bytesOf(offset);
        // An offset past the content has still been fed above, just without bytes; substr would
        // throw for it.
        if (offset < static_cast<std::int64_t>(content.size()))
            input += content.substr(static_cast<std::size_t>(offset), 262144);
    }
    return sha256Hex(input);
}

TEST(Fingerprint, PartialFingerprintCoversFiveSlices) {
    testing::TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{100000}, std::size_t{1048576}, std::size_t{3000001}}) {
        const auto content = patterned(size);
        const auto file = dir / ("f" + std::to_string(size));
        write(file, content);
        const auto size64 = static_cast<std::int64_t>(size);
        EXPECT_EQ(ContentFingerprint::partialFingerprint(file, size64), expectedFingerprint(content, size64)) << size;
        EXPECT_EQ(ContentFingerprint::contentHash(file), sha256Hex(content)) << size;
    }
    // A size larger than the file: the short slices are fed as they are.
    const auto content = patterned(1000);
    write(dir / "short", content);
    EXPECT_EQ(ContentFingerprint::partialFingerprint(dir / "short", 2'000'000), expectedFingerprint(content, 2'000'000));
    // Both sizes put all five slices at 0, so only the size field tells the two inputs apart.
    EXPECT_NE(ContentFingerprint::partialFingerprint(dir / "short", 1000),
              ContentFingerprint::partialFingerprint(dir / "short", 1001));
}

TEST(Fingerprint, ByteOutsideTheSlicesChangesOnlyTheFullHash) {
    testing::TempDir dir;
    auto a = patterned(1048576 * 2);
    auto b = a;
    // The slices of 2 MiB start every 458752 bytes and run 262144 bytes: 300000 lies between.
    b[300000] = static_cast<char>(b[300000] ^ 0x5A);
    write(dir / "a", a);
    write(dir / "b", b);
    const std::int64_t size = 1048576 * 2;
    EXPECT_EQ(ContentFingerprint::partialFingerprint(dir / "a", size), ContentFingerprint::partialFingerprint(dir / "b", size));
    EXPECT_NE(ContentFingerprint::contentHash(dir / "a"), ContentFingerprint::contentHash(dir / "b"));
}

TEST(Fingerprint, FailuresAndCancellationGiveNothing) {
    testing::TempDir dir;
    write(dir / "f", patterned(5000));
    EXPECT_EQ(ContentFingerprint::partialFingerprint(dir / "missing", 10), std::nullopt);
    EXPECT_EQ(ContentFingerprint::contentHash(dir / "missing"), std::nullopt);
    EXPECT_EQ(ContentFingerprint::contentHash(dir.path()), std::nullopt);  // a folder cannot be read

    std::stop_source stop;
    stop.request_stop();
    auto countOpen = [] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
        return n;
    };
    // Listing the folder opens a descriptor too, but it is counted in both readings and cancels
    // out.
    const int before = countOpen();
    EXPECT_EQ(ContentFingerprint::partialFingerprint(dir / "f", 5000, stop.get_token()), std::nullopt);
    EXPECT_EQ(ContentFingerprint::contentHash(dir / "f", stop.get_token()), std::nullopt);
    EXPECT_EQ(countOpen(), before);  // the file was closed
}

}  // namespace
}  // namespace tarvello
