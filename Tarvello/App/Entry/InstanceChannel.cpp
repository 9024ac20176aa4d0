#include "Tarvello/App/Entry/InstanceChannel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtNetwork/QLocalSocket>

#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
const Logger& channelLog() {
    static const Logger logger("app");
    return logger;
}
}  // namespace

namespace SingleInstance {
namespace {

constexpr std::string_view magic = "TRV1";
constexpr std::size_t headerBytes = 8;
constexpr char accepted = 'A';
constexpr char refused = 'R';

// A folder of ours that nobody else can enter; made when missing.
void ensurePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + folder.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(folder.string() + " is not a folder");
    if (info.st_uid != ::getuid()) throw std::runtime_error(folder.string() + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + folder.string() + " private");
}

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

enum class Written { all, closed, late };

// `closed` when the peer closed the connection before it took all of it.
Written writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!waitFor(fd, POLLOUT, deadline)) return Written::late;
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == EPIPE || errno == ECONNRESET ? Written::closed : Written::late;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Written::all;
}

Claim failure(std::string error, Claim::Kind kind = Claim::Kind::failed) {
    Claim claim;
    claim.kind = kind;
    claim.error = std::move(error);
    return claim;
}

Claim unavailable(std::string error) { return failure(std::move(error), Claim::Kind::unavailable); }

enum class HandOver { accepted, refused, unanswered };

HandOver handOver(int fd, const std::string& request, Clock::time_point deadline, std::string& error) {
    // The folder is private, but a peer of another user is never told our paths.
    if (peerUser(fd) != static_cast<long>(::getuid())) {
        error = "the running instance belongs to another user";
        return HandOver::refused;
    }
    switch (writeAll(fd, request, deadline)) {
    case Written::all:
        break;
    case Written::closed:
        // It closed before the request was in, as it closes after reading one it
        // refuses: which comes first depends only on which of the two ran first.
        error = "the running instance refused the request";
        return HandOver::refused;
    case Written::late:
        error = "the running instance did not take the request in time";
        return HandOver::unanswered;
    }
    char answer = 0;
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) {
            error = "the running instance did not answer in time";
            return HandOver::unanswered;
        }
        const ssize_t got = ::recv(fd, &answer, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || answer != accepted) {
            error = "the running instance refused the request";
            return HandOver::refused;
        }
        return HandOver::accepted;
    }
}

}  // namespace

fs::path socketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path folder;
    if (runtime && *runtime == '/') {
        folder = fs::path(runtime) / "tarvello";
    } else {
        folder = TarvelloAuditIsolation::temporaryDirectory() / "tarvello-instance";
    }
    ensurePrivateFolder(folder);
    return folder;
}

std::string encodeRequest(const std::vector<fs::path>& paths) {
    std::string payload;
    for (const auto& path : paths) {
        payload += path.native();
        payload.push_back('\0');
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string request(magic);
    for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<char>((length >> shift) & 0xFF));
    return request + payload;
}

Decoded decodeRequest(std::string_view bytes) {
    Decoded result;
    const std::size_t known = std::min(bytes.size(), magic.size());
    if (bytes.substr(0, known) != magic.substr(0, known)) return {DecodeStatus::invalid, {}};
    if (bytes.size() < headerBytes) return result;
    std::uint32_t length = 0;
    for (std::size_t i = 4; i < headerBytes; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    if (length > maximumRequestBytes) return {DecodeStatus::invalid, {}};
    if (bytes.size() < headerBytes + length) return result;
    if (bytes.size() > headerBytes + length) return {DecodeStatus::invalid, {}};
    std::string_view payload = bytes.substr(headerBytes);
    while (!payload.empty()) {
        const std::size_t end = payload.find('\0');
        if (end == std::string_view::npos) return {DecodeStatus::invalid, {}};
        const std::string_view path = payload.substr(0, end);
        if (path.empty() || path.front() != '/' || path.size() > PATH_MAX || result.paths.size() == maximumPaths)
            return {DecodeStatus::invalid, {}};
        result.paths.emplace_back(std::string(path));
        payload.remove_prefix(end + 1);
    }
    result.status = DecodeStatus::complete;
    return result;
}

long peerUser(int socketDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
    return static_cast<long>(credentials.uid);
}

Claim claim(const fs::path& directory, const std::vector<fs::path>& paths, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<fs::path> absolute;
    absolute.reserve(paths.size());
    for (const auto& path : paths) {
        std::error_code ec;
        fs::path made = fs::absolute(path, ec);
        if (ec || path.empty()) return failure("cannot use the path " + path.string());
        absolute.push_back(made.lexically_normal());
    }
    if (absolute.size() > maximumPaths) return failure("too many files at once");
    const std::string request = encodeRequest(absolute);
    if (request.size() > headerBytes + maximumRequestBytes) return failure("the list of files is too long");

    const fs::path socketPath = directory / "instance";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof address.sun_path) return unavailable("the socket path is too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size() + 1);

    UniqueFd lock(::open((directory / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return unavailable(std::string("cannot open the instance lock: ") + std::strerror(errno));
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return unavailable("cannot lock the instance lock");
        if (Clock::now() >= deadline) return failure("another start holds the instance lock");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!peer.valid()) return unavailable(std::string("cannot make a socket: ") + std::strerror(errno));
    std::string note;
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS || errno == EAGAIN) {
        switch (handOver(peer.get(), request, deadline, note)) {
        case HandOver::accepted: {
            Claim claim;
            claim.kind = Claim::Kind::handedOver;
            return claim;
        }
        case HandOver::refused:
            return failure(note);
        case HandOver::unanswered:
            // An instance that still listens but takes nothing hangs or is on its
            // way out: this start runs in its place rather than show nothing.
            // That instance, when it ends, leaves the new socket alone.
            note += "; this start runs on its own";
            break;
        }
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        return unavailable(std::string("cannot reach a running instance: ") + std::strerror(errno));
    }

    // Nobody listens, or nobody answers: a socket left by a crashed or hung run
    // goes, anything else stays.
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) return unavailable(socketPath.string() + " is in the way");
        ::unlink(socketPath.c_str());
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return unavailable(std::string("cannot make a socket: ") + std::strerror(errno));
    const mode_t previous = ::umask(077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(listener.get(), 16) != 0)
        return unavailable(std::string("cannot listen for later starts: ") + std::strerror(errno));
    Claim claim;
    claim.kind = Claim::Kind::primary;
    claim.error = std::move(note);
    claim.listener = std::move(listener);
    claim.socketPath = socketPath;
    if (::lstat(socketPath.c_str(), &info) == 0) claim.socketInode = info.st_ino;
    return claim;
}

}  // namespace SingleInstance

// The listening socket is accepted from here rather than handed to a
// QLocalServer: closing one removes the file at its path, which after a hung
// instance was replaced is the socket of the instance that replaced it.
InstanceServer::InstanceServer(UniqueFd listener, uid_t allowedUser, QObject* parent)
    : QObject(parent), listener_(std::move(listener)), allowedUser_(allowedUser) {
    if (!listener_.valid()) return;
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        channelLog().error(std::string("Uebergabe-Socket kann nicht lauschen: ") + std::strerror(errno));
        listener_ = UniqueFd();
        return;
    }
    notifier_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() {
    delete notifier_;
    listener_ = UniqueFd();
    struct stat info {};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_ino == socketInode_)
        ::unlink(socketPath_.c_str());
}

void InstanceServer::removeSocketFileOnExit(fs::path path, ino_t inode) {
    socketPath_ = std::move(path);
    socketInode_ = inode;
}

bool InstanceServer::isListening() const { return notifier_ != nullptr; }

void InstanceServer::accept() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const long peer = SingleInstance::peerUser(fd);
        if (peer != static_cast<long>(allowedUser_)) {
            refuse(socket, QStringLiteral("peer of user %1").arg(peer), false);
            continue;
        }
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, [this, socket] {
            refuse(socket, QStringLiteral("no complete request in time"), false);
        });
        limit->start(SingleInstance::defaultTimeout);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void InstanceServer::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property("tarvelloRequest").toByteArray();
    const qint64 room = qint64(8 + SingleInstance::maximumRequestBytes) - buffer.size();
    buffer += socket->read(room + 1);
    if (buffer.size() > qint64(8 + SingleInstance::maximumRequestBytes)) {
        refuse(socket, QStringLiteral("request too long"), true);
        return;
    }
    socket->setProperty("tarvelloRequest", buffer);
    const auto decoded = SingleInstance::decodeRequest(std::string_view(buffer.constData(), buffer.size()));
    if (decoded.status == SingleInstance::DecodeStatus::incomplete) return;
    if (decoded.status == SingleInstance::DecodeStatus::invalid) {
        refuse(socket, QStringLiteral("malformed request"), true);
        return;
    }
    socket->disconnect(this);
    for (auto* timer : socket->findChildren<QTimer*>()) timer->stop();
    std::vector<fs::path> present;
    std::size_t missing = 0;
    for (const auto& path : decoded.paths) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            present.push_back(path);
        } else {
            ++missing;
            channelLog().notice("Uebergebene Datei fehlt: " + logPrivate(path.string()));
        }
    }
    if (missing > 0) channelLog().notice("Uebergabe: " + std::to_string(missing) + " fehlende Datei(en) uebergangen");
    socket->write(QByteArray(1, SingleInstance::accepted));
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT documentsReceived(present);
}

void InstanceServer::refuse(QLocalSocket* socket, const QString& reason, bool answer) {
    socket->disconnect(this);
    for (auto* timer : socket->findChildren<QTimer*>()) timer->stop();
    channelLog().notice("Uebergabe abgelehnt: " + reason.toStdString());
    if (answer) {
        socket->write(QByteArray(1, SingleInstance::refused));
        socket->flush();
    }
    socket->abort();
    socket->deleteLater();
    Q_EMIT handOverRefused(reason);
}

}  // namespace tarvello
