#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "Platform/Files/FileOps.h"

class QLocalSocket;
class QSocketNotifier;

namespace tarvello {

// One running instance per user. A later start hands its paths to the running
// one over a local socket in a private folder and exits; the socket accepts
// only peers of its own user.
namespace SingleInstance {

inline constexpr std::size_t maximumRequestBytes = 1 << 20;
inline constexpr std::size_t maximumPaths = 4096;
inline constexpr std::chrono::milliseconds defaultTimeout{5000};

// $XDG_RUNTIME_DIR/tarvello, else tarvello-instance in the temporary base;
// made 0700 and checked to be ours. Throws std::runtime_error otherwise.
std::filesystem::path socketDirectory();

// "TRV1", the payload length (32-bit big-endian), then each absolute path
// followed by a NUL byte.
std::string encodeRequest(const std::vector<std::filesystem::path>& paths);

enum class DecodeStatus { incomplete, complete, invalid };
struct Decoded {
    DecodeStatus status = DecodeStatus::incomplete;
    std::vector<std::filesystem::path> paths;
};
// Refuses a wrong header, a payload above the limit, too many paths, an empty
// or relative path, and trailing bytes.
Decoded decodeRequest(std::string_view bytes);

struct Claim {
    // `unavailable`: no channel can be had here, the start runs alone;
    // `failed`: a running instance did not take the hand-over.
    enum class Kind { primary, handedOver, failed, unavailable };
    Kind kind = Kind::unavailable;
    UniqueFd listener;  // the listening socket of a primary instance
    std::filesystem::path socketPath;  // where it listens
    ino_t socketInode = 0;             // the socket file it made there
    std::string error;  // why it failed; for a primary, why it did not hand over
};

// Becomes the primary instance (listening in `directory`), or hands `paths`
// (made absolute against the working folder) to the running one and waits for
// its answer; a running one that does not answer within `timeout` is taken for
// hung, and this start becomes the primary instance in its place. The decision is taken under a lock file, so two starts at once
// never both listen.
Claim claim(const std::filesystem::path& directory, const std::vector<std::filesystem::path>& paths,
            std::chrono::milliseconds timeout = defaultTimeout);

// The user id of a connected local socket's peer; -1 when it cannot be read.
long peerUser(int socketDescriptor);

}  // namespace SingleInstance

// The primary instance's side: takes hand-overs from later starts.
class InstanceServer : public QObject {
    Q_OBJECT

public:
    // Takes over the listening socket of a primary claim. Peers of users other
    // than `allowedUser` are dropped unanswered.
    InstanceServer(UniqueFd listener, uid_t allowedUser, QObject* parent = nullptr);
    ~InstanceServer() override;

    bool isListening() const;
    // Removes the socket file at the end, unless another start has replaced it.
    void removeSocketFileOnExit(std::filesystem::path path, ino_t inode);

Q_SIGNALS:
    // The paths of one hand-over that exist now, in the order given (may be empty:
    // a start without documents just asks for the window).
    void documentsReceived(const std::vector<std::filesystem::path>& paths);
    // A connection that was refused, for the log.
    void handOverRefused(const QString& reason);

private:
    void accept();
    void read(QLocalSocket* socket);
    void refuse(QLocalSocket* socket, const QString& reason, bool answer);

    UniqueFd listener_;
    QSocketNotifier* notifier_ = nullptr;
    uid_t allowedUser_;
    std::filesystem::path socketPath_;
    ino_t socketInode_ = 0;
};

}  // namespace tarvello
