// The single-instance channel with real sockets: the running instance takes
// hand-overs of its own user only, refuses oversized and malformed requests,
// and drops paths that do not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarvello/App/Entry/InstanceChannel.h"
#include "UI/UiFixture.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ClaimKind = SingleInstance::Claim::Kind;

// Runs a later start's claim on a thread while the event loop turns.
SingleInstance::Claim claimWhileServing(const fs::path& folder, const std::vector<fs::path>& paths,
                                        std::chrono::milliseconds timeout = 5s) {
    // The server answers from the event loop of the test's own thread, so a claim made directly on
    // that thread would block the loop it is waiting for and run into its timeout.
    std::atomic<bool> done{false};
    SingleInstance::Claim result;
    std::thread later([&] {
        result = SingleInstance::claim(folder, paths, timeout);
        done = true;
    });
    // The limit is five seconds longer than the claim's own timeout, so a claim that times out
    // still ends inside the wait. The join comes before the result is read, since the thread
    // writes to it.
    testing::spinUntil([&] { return done.load(); }, timeout + 5s);
    later.join();
    return result;
}

// Sends raw bytes as a peer and returns the one-byte answer, or nothing.
std::optional<char> rawRequest(const fs::path& socketPath, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed structure, so the path stays
    // terminated. A longer path would be cut off, hence the short temp folder used by the tests.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::atomic<bool> done{false};
    std::optional<char> answer;
    std::thread peer([&] {
        std::size_t sent = 0;
        // A stream socket may accept only part of the data in one call. MSG_NOSIGNAL turns a
        // server that closes early into an error return; otherwise SIGPIPE could end the whole
        // test program.
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Without a receive limit a silent server would hold the thread, and so the join below,
        // indefinitely. When the five seconds run out, recv fails and the answer stays empty.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) == 1) answer = byte;
        done = true;
    });
    testing::spinUntil([&] { return done.load(); }, 10s);
    peer.join();
    ::close(fd);
    return answer;
}

// A running primary instance in a temp folder of its own, with its signals recorded. The connected
// lambdas hold this pointer, so an object must stay where it was built. The folder is declared
// before the server and therefore still exists while the server is destroyed.
struct Serving {
    // The user id whose hand-overs are accepted. Passing a different one lets a test play the
    // foreign peer without changing its own user.
    explicit Serving(uid_t allowed = ::getuid()) {
        testing::uiApplication();
        auto claim = SingleInstance::claim(folder.path, {});
        EXPECT_EQ(claim.kind, ClaimKind::primary) << claim.error;
        server = std::make_unique<InstanceServer>(std::move(claim.listener), allowed);
        QObject::connect(server.get(), &InstanceServer::documentsReceived,
                         [this](const std::vector<fs::path>& paths) { received.push_back(paths); });
        QObject::connect(server.get(), &InstanceServer::handOverRefused, [this](const QString&) { ++refused; });
    }
    fs::path socket() const { return folder.path / "instance"; }

    testing::ShortTempFolder folder;
    std::unique_ptr<InstanceServer> server;
    std::vector<std::vector<fs::path>> received;
    int refused = 0;
};

TEST(InstanceChannel, HandOverKeepsExistingFilesAndDropsMissingOnes) {
    Serving serving;
    ASSERT_TRUE(serving.server->isListening());
    struct stat info {};
    ASSERT_EQ(::stat(serving.socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 077 picks the group and other bits: mode 0600 gives 0 and passes, while 0660 would
    // give 060 and fail.
    EXPECT_EQ(info.st_mode & 077, 0u);

    // The blank, the hash, the percent sign and the non-ASCII letter would be damaged if the path
    // were split at blanks or treated as a URL on the way.
    const fs::path present = serving.folder.path / "Take 1 #%Ü.wav";
    std::ofstream(present) << "RIFF";
    const auto claim = claimWhileServing(serving.folder.path, {present, serving.folder.path / "gone.wav"});
    EXPECT_EQ(claim.kind, ClaimKind::handedOver) << claim.error;
    ASSERT_TRUE(testing::spinUntil([&] { return !serving.received.empty(); }, 5s));
    EXPECT_EQ(serving.received.front(), std::vector<fs::path>{present});

    // A start without documents only asks for the window.
    EXPECT_EQ(claimWhileServing(serving.folder.path, {}).kind, ClaimKind::handedOver);
    // An empty hand-over still has to emit the signal, with an empty list, so the count rises to
    // two.
    ASSERT_TRUE(testing::spinUntil([&] { return serving.received.size() == 2; }, 5s));
    EXPECT_TRUE(serving.received.back().empty());
}

TEST(InstanceChannel, RefusesOtherUsersOversizedAndMalformedRequests) {
    {
        // A peer whose user is not the instance's gets no answer and hands nothing over.
        Serving serving(::getuid() + 1);
        // The accepted user id is one above the test's own, so this process counts as the
        // stranger. The outcome is failed and not primary: a refused start must not take over the
        // socket.
        const auto claim = claimWhileServing(serving.folder.path, {"/etc/hostname"}, 1500ms);
        EXPECT_EQ(claim.kind, ClaimKind::failed);
        EXPECT_TRUE(serving.received.empty());
        EXPECT_EQ(serving.refused, 1);
    }
    Serving serving;
    std::string oversized("TRV1", 4);
    // One byte over the limit. Only the header is sent, with no payload behind it, so the refusal
    // has to rest on the declared length alone.
    const std::uint32_t length = SingleInstance::maximumRequestBytes + 1;
    // Writes the length with the highest byte first; 258, for example, would become the bytes 0,
    // 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) oversized.push_back(static_cast<char>((length >> shift) & 0xFF));
    EXPECT_EQ(rawRequest(serving.socket(), oversized), 'R');
    EXPECT_EQ(rawRequest(serving.socket(), "GET / HTTP/1.0\r\n\r\n"), 'R');
    // The encoder accepts a relative path, so it is the receiving side that has to turn it down.
    EXPECT_EQ(rawRequest(serving.socket(), SingleInstance::encodeRequest({"relative/path.wav"})), 'R');
    // Payload bytes beyond the declared length.
    EXPECT_EQ(rawRequest(serving.socket(), SingleInstance::encodeRequest({"/etc/hostname"}) + "/x"), 'R');
    EXPECT_TRUE(serving.received.empty());
    // One refusal for each of the four requests above; the first server, in the closed block, kept
    // its own count.
    EXPECT_EQ(serving.refused, 4);
    // The channel still works afterwards.
    EXPECT_EQ(rawRequest(serving.socket(), SingleInstance::encodeRequest({"/etc/hostname"})), 'A');
}

TEST(InstanceChannel, StaleSocketIsReplacedAndForeignFilesStay) {
    testing::ShortTempFolder folder;
    {
        auto first = SingleInstance::claim(folder.path, {});
        ASSERT_EQ(first.kind, ClaimKind::primary);
    }  // the listener closes: a crashed run's socket file stays behind
    ASSERT_TRUE(fs::exists(folder.path / "instance"));
    // The file exists but nobody listens on it, so the claim replaces it and becomes primary.
    EXPECT_EQ(SingleInstance::claim(folder.path, {}).kind, ClaimKind::primary);

    testing::ShortTempFolder other;
    std::ofstream(other.path / "instance") << "not a socket";
    const auto blocked = SingleInstance::claim(other.path, {});
    EXPECT_EQ(blocked.kind, ClaimKind::unavailable);
    // The first letter of the original text is still there, so the file was neither removed nor
    // overwritten.
    EXPECT_EQ(std::ifstream(other.path / "instance").get(), 'n');
}

// An instance that still listens but answers nothing (hung, or on its way out)
// does not keep a later start from running: that start takes its place, and the
// hung one, when it ends, leaves the new socket alone.
TEST(InstanceChannel, AnInstanceThatDoesNotAnswerIsReplaced) {
    testing::uiApplication();
    testing::ShortTempFolder folder;
    // Holds a listening socket with no server reading from it, so a peer can connect but gets no
    // answer.
    auto hung = SingleInstance::claim(folder.path, {});
    ASSERT_EQ(hung.kind, ClaimKind::primary);
    const auto start = std::chrono::steady_clock::now();
    auto later = SingleInstance::claim(folder.path, {"/etc/hostname"}, 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(later.kind, ClaimKind::primary) << later.error;
    // A primary claim may carry an error text too; here it tells why the old instance was passed
    // over.
    EXPECT_NE(later.error.find("did not answer in time"), std::string::npos) << later.error;
    // The later start must have made a socket file of its own, which the different inode shows.
    EXPECT_NE(later.socketInode, hung.socketInode);
    {
        InstanceServer ending(std::move(hung.listener), ::getuid());
        // The path now leads to the later start's socket, while the inode given here is the old
        // one. The mismatch has to keep the destructor from deleting the file.
        ending.removeSocketFileOnExit(hung.socketPath, hung.socketInode);
    }
    struct stat info {};
    ASSERT_EQ(::lstat((folder.path / "instance").c_str(), &info), 0) << "the hung instance took the new socket away";
    EXPECT_EQ(info.st_ino, later.socketInode);
    InstanceServer server(std::move(later.listener), ::getuid());
    server.removeSocketFileOnExit(later.socketPath, later.socketInode);
    std::vector<std::vector<fs::path>> received;
    QObject::connect(&server, &InstanceServer::documentsReceived,
                     [&](const std::vector<fs::path>& paths) { received.push_back(paths); });
    // The replacement has to be reachable by path as well, so a third start hands its document to
    // it.
    const auto next = claimWhileServing(folder.path, {"/etc/hostname"});
    EXPECT_EQ(next.kind, ClaimKind::handedOver) << next.error;
    ASSERT_TRUE(testing::spinUntil([&] { return !received.empty(); }, 5s));
    EXPECT_EQ(received.front(), std::vector<fs::path>{"/etc/hostname"});
}

TEST(InstanceChannel, PrivateFolderKeepsOtherUsersOut) {
    testing::ShortTempFolder runtime;
    testing::ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.path.string());
    // The runtime folder is redirected to a temp folder first, so the real one of the user is not
    // touched.
    const fs::path folder = SingleInstance::socketDirectory();
    EXPECT_EQ(folder, runtime.path / "tarvello");
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(SingleInstance::socketDirectory(), folder);  // made private again
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto claim = SingleInstance::claim(folder, {});
    ASSERT_EQ(claim.kind, ClaimKind::primary);
    // The child leaves through _exit, so it runs neither the remaining tests nor the destructors
    // that belong to the parent. Its code is 0 if nothing was handed over, 1 if the hand-over
    // succeeded and 3 if the user could not be changed.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user id is given up, the process no longer has
        // the right to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto attempt = SingleInstance::claim(folder, {"/etc/hostname"}, 1s);
        ::_exit(attempt.kind == ClaimKind::handedOver ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to compare, so that case fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvello
