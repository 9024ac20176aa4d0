#include "Platform/Defaults/Defaults.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Files/FolderReach.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Files/UserFolders.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"
#include "Platform/Text/UTF8Repair.h"

namespace tarvello {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json toJson(const DefaultsValue& v);

json doubleToJson(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return d;
}

std::optional<double> doubleFromJson(const json& j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) {
        auto s = j.get<std::string>();
        if (s == "nan") return std::nan("");
        if (s == "inf") return INFINITY;
        if (s == "-inf") return -INFINITY;
    }
    return std::nullopt;
}

json toJson(const DefaultsValue& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return {{"b", x}};
            else if constexpr (std::is_same_v<T, std::int64_t>) return {{"i", x}};
            else if constexpr (std::is_same_v<T, double>) return {{"r", doubleToJson(x)}};
            // Text that is not UTF-8 (a file name's bytes) goes as its bytes.
            else if constexpr (std::is_same_v<T, std::string>) {
                if (isValidUTF8(x)) return {{"s", x}};
                return {{"S", toHex(std::vector<std::uint8_t>(x.begin(), x.end()))}};
            }
            else if constexpr (std::is_same_v<T, DefaultsData>) return {{"d", toHex(x.bytes)}};
            else if constexpr (std::is_same_v<T, DefaultsDate>) return {{"t", doubleToJson(x.secondsSince1970)}};
            else if constexpr (std::is_same_v<T, DefaultsArray>) {
                json a = json::array();
                for (const auto& e : x) a.push_back(toJson(e));
                return {{"a", a}};
            } else {
                // Keys that are not all UTF-8 go as pairs of values.
                if (!std::all_of(x.begin(), x.end(), [](const auto& entry) { return isValidUTF8(entry.first); })) {
                    json pairs = json::array();
                    for (const auto& [k, e] : x) pairs.push_back(json::array({toJson(DefaultsValue(k)), toJson(e)}));
                    return {{"O", pairs}};
                }
                json o = json::object();
                for (const auto& [k, e] : x) o[k] = toJson(e);
                return {{"o", o}};
            }
        },
        v.value);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<DefaultsValue> fromJson(const json& j) {
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    auto first = j.begin();
    const std::string tag = first.key();
    const json& body = first.value();
    if (tag == "b" && body.is_boolean()) return DefaultsValue(body.get<bool>());
    if (tag == "i" && body.is_number_integer()) return DefaultsValue(body.get<std::int64_t>());
    if (tag == "r") {
        if (auto d = doubleFromJson(body)) return DefaultsValue(*d);
        return std::nullopt;
    }
    if (tag == "s" && body.is_string()) return DefaultsValue(body.get<std::string>());
    if ((tag == "d" || tag == "S") && body.is_string()) {
        const auto& hex = body.get_ref<const std::string&>();
        if (hex.size() % 2) return std::nullopt;
        DefaultsData data;
        data.bytes.reserve(hex.size() / 2);
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            data.bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        if (tag == "S") return DefaultsValue(std::string(data.bytes.begin(), data.bytes.end()));
        return DefaultsValue(std::move(data));
    }
    if (tag == "t") {
        if (auto d = doubleFromJson(body)) return DefaultsValue(DefaultsDate{*d});
        return std::nullopt;
    }
    if (tag == "a" && body.is_array()) {
        DefaultsArray a;
        for (const auto& e : body) {
            auto v = fromJson(e);
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
        }
        return DefaultsValue(std::move(a));
    }
    if (tag == "O" && body.is_array()) {
        DefaultsDictionary o;
        for (const auto& pair : body) {
            if (!pair.is_array() || pair.size() != 2) return std::nullopt;
            auto key = fromJson(pair[0]);
            auto v = fromJson(pair[1]);
            if (!key || !v || !std::holds_alternative<std::string>(key->value)) return std::nullopt;
            o.emplace(std::get<std::string>(std::move(key->value)), std::move(*v));
        }
        return DefaultsValue(std::move(o));
    }
    if (tag == "o" && body.is_object()) {
        DefaultsDictionary o;
        for (const auto& [k, e] : body.items()) {
            auto v = fromJson(e);
            if (!v) return std::nullopt;
            o.emplace(k, std::move(*v));
        }
        return DefaultsValue(std::move(o));
    }
    return std::nullopt;
}

bool validSuiteName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A statement of the store that failed: SQLite's code and the system's error
// behind it, besides its words.
class StoreFailure : public std::runtime_error {
public:
    explicit StoreFailure(sqlite3* db)
        : std::runtime_error(std::string("settings store: ") + (db ? sqlite3_errmsg(db) : "out of memory")),
          code(db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM),
          systemError(db ? sqlite3_system_errno(db) : 0) {}
    StoreFailure(int storeCode, const std::string& what)
        : std::runtime_error("settings store: " + what), code(storeCode), systemError(0) {}
    int primary() const { return code & 0xff; }
    int code;
    int systemError;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw StoreFailure(db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Defaults>> suites;
    std::mutex listenerMutex;
    Defaults::NoticeListener listener;
};

Registry& registry() {
    static Registry r;
    return r;
}

using Cause = Defaults::OpeningNotice::Cause;

Cause causeOfError(int error) {
    switch (error) {
        case EROFS: return Cause::readOnlyVolume;
        case ENOSPC:
        case EDQUOT: return Cause::volumeFull;
        case EACCES:
        case EPERM: return Cause::noPermission;
        case EISDIR:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
        case ETXTBSY: return Cause::notAFile;
        case ENOENT: return Cause::missingFolder;
        case ELOOP: return Cause::linkLoop;
        case EIO: return Cause::ioError;
        case ENAMETOOLONG: return Cause::pathTooLong;
        default: return Cause::unknown;
    }
}

bool isDamage(int primary) {
    switch (primary) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_ERROR:  // "unsupported file format", a schema it cannot read
        case SQLITE_SCHEMA:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE: return true;
        default: return false;
    }
}

bool isBusy(int primary) { return primary == SQLITE_BUSY || primary == SQLITE_LOCKED; }

// What stands at `path` through its links: 0 for a regular file or nothing at
// all, else the error a store there meets.
int standingRefusal(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 0 : (S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    if (errno == ENOENT) return 0;
    return errno;
}

// A log or its index that stands as a file this process may not write:
// SQLite opens it to read alone and then refuses every write, on a store
// whose own file is intact.
int unwritableCompanion(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EACCES || errno == EPERM ? errno : 0;
}

bool isLink(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The bytes of a small regular file, to be kept as they are.
std::optional<std::string> smallFileBytes(const fs::path& path) {
    constexpr off_t largest = off_t{64} << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largest) {
        std::string read(std::size_t(st.st_size), '\0');
        std::size_t at = 0;
        while (at < read.size()) {
            const ssize_t got = ::read(fd, read.data() + at, read.size() - at);
            if (got <= 0) break;
            at += std::size_t(got);
        }
        if (at == read.size()) bytes = std::move(read);
    }
    ::close(fd);
    return bytes;
}

constexpr std::array<const char*, 3> companionSuffixes{"-wal", "-shm", "-journal"};

constexpr const char* createTable = "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)";

// How long the opening waits for a store another process holds before it
// reads it as it stands; later writes wait longer.
constexpr int openingWaitMilliseconds = 3000;
constexpr int writeWaitMilliseconds = 10000;
// A store that was only held by another program is tried again at a write
// this long after the last try (waiting this little for it), and at any
// saving that must outlive the process.
constexpr auto heldRetryInterval = std::chrono::seconds(1);
constexpr int heldRetryWaitMilliseconds = 50;
constexpr int savingRetryWaitMilliseconds = 500;
// A full volume is tried again once it has room for the changes and this
// much besides (the log's pages, the index).
constexpr std::uintmax_t minimumRoom = 64 * 1024;

// SQLite opens no file whose full path, with its journal's suffix, passes its
// limit of 512 bytes.
constexpr std::size_t longestStorePath = 504;

// Whether the primary key column of `kv`, of this declared type, is the row's
// number, by SQLite's rule: declared INTEGER in a table with row numbers, and
// no index of its own (`INTEGER PRIMARY KEY DESC` and a table WITHOUT ROWID
// give it one, and keep text keys as written). The row's number takes no
// text key.
bool isRowNumber(sqlite3* connection, const char* declared) {
    if (!declared || sqlite3_stricmp(declared, "INTEGER") != 0) return false;
    Statement st(connection, "PRAGMA index_list(kv)");
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const auto* origin = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
        if (origin && std::string_view(origin) == "pk") return false;
    }
    if (rc != SQLITE_DONE) throw StoreFailure(connection);
    return true;
}

// Up to this size (with its log) a store gets SQLite's whole integrity check,
// which compares the key index with the rows; the program's own stores stay
// far below it, where the check costs a few milliseconds. A larger one, whose
// whole check grows the start with every key (165 ms for 600,000), gets the
// quick check of its pages alone.
constexpr std::uintmax_t wholeCheckLimit = std::uintmax_t{4} << 20;

std::uintmax_t storeBytes(sqlite3* connection) {
    const char* name = sqlite3_db_filename(connection, "main");
    if (!name || !*name) return 0;
    std::uintmax_t bytes = 0;
    for (const std::string& path : {std::string(name), std::string(name) + "-wal"}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) bytes += std::uintmax_t(st.st_size);
    }
    return bytes;
}

}  // namespace

std::string encodeDefaultsValue(const DefaultsValue& value) { return toJson(value).dump(); }

std::optional<DefaultsValue> decodeDefaultsValue(std::string_view text) {
    // The decoding below recurses once per level.
    if (!jsonNestingWithin(text)) return std::nullopt;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return fromJson(j);
}

const char* defaultsCauseKey(Defaults::OpeningNotice::Cause cause) {
    switch (cause) {
        case Cause::readOnlyVolume: return "store.cause.readOnlyVolume";
        case Cause::volumeFull: return "store.cause.volumeFull";
        case Cause::noPermission: return "store.cause.noPermission";
        case Cause::notAFile: return "store.cause.notAFile";
        case Cause::missingFolder: return "store.cause.missingFolder";
        case Cause::linkLoop: return "store.cause.linkLoop";
        case Cause::ioError: return "store.cause.ioError";
        case Cause::heldByAnother: return "store.cause.heldByAnother";
        case Cause::noHome: return "store.cause.noHome";
        case Cause::notAFolder: return "store.cause.notAFolder";
        case Cause::pathTooLong: return "store.cause.pathTooLong";
        case Cause::replaced: return "store.cause.replaced";
        case Cause::unknown: break;
    }
    return "store.cause.unknown";
}

std::string defaultsCauseText(const Defaults::OpeningNotice& notice) {
    if (notice.cause == Cause::unknown) return localizedFormat(defaultsCauseKey(notice.cause), {std::to_string(notice.errorCode)});
    return localized(defaultsCauseKey(notice.cause));
}

std::string storeCauseText(int posixError, bool folderExpected) {
    const Cause cause = causeOfError(posixError);
    if (folderExpected && cause == Cause::notAFile) return localized("store.cause.notAFolder");
    if (cause == Cause::unknown) return localizedFormat(defaultsCauseKey(cause), {std::to_string(posixError)});
    return localized(defaultsCauseKey(cause));
}

fs::path defaultsNoticePlace(const Defaults::OpeningNotice& notice) {
    if (!notice.unreachable.empty()) return notice.unreachable;
    return notice.fileIsTheCause ? notice.file : notice.file.parent_path();
}

Defaults::Unsaved::Unsaved(OpeningNotice notice)
    : std::runtime_error("settings store: cannot save in " + notice.file.string() + ": " + notice.reason),
      notice_(std::move(notice)) {}

struct Defaults::Impl {
    mutable std::mutex mutex;
    mutable sqlite3* db = nullptr;
    fs::path file;
    // Set when the store lives in memory only.
    mutable std::optional<OpeningNotice> unsaved;
    mutable std::optional<OpeningNotice> opening;
    // A notice came that the listener has not heard of yet.
    mutable bool noticePending = false;
    DefaultsDictionary registered;
    std::mutex observerMutex;
    std::vector<std::weak_ptr<Observer>> observers;
    // Guarded by `mutex`, as every read is.
    mutable int transactionDepth = 0;
    mutable std::vector<std::string> setAsideKeys;
    // The log the connection writes, as it stood at the path once the store
    // was open: one removed or replaced since leaves the connection writing
    // where no later opening reads.
    mutable std::optional<std::pair<dev_t, ino_t>> logIdentity;
    mutable std::optional<std::pair<dev_t, ino_t>> indexIdentity;
    // While another program holds the file or its volume is full: the stored
    // text of every key changed in memory since (nothing for a removal), for
    // the file once it can be written again, and when that was last tried;
    // and of each key the text it had before this run's first change, to
    // tell where another run changed it meanwhile too.
    mutable std::map<std::string, std::optional<std::string>> changedWhileHeld;
    mutable std::map<std::string, std::optional<std::string>> heldBeforeChange;
    mutable std::chrono::steady_clock::time_point lastHeldTry{};

    ~Impl() { close(); }

    void close() const {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    // What opening the file met.
    struct Judgement {
        enum class Kind { usable, damaged, refused, busy } kind = Kind::usable;
        int error = 0;          // the system's error behind a refusal
        bool ofFile = false;    // the file refused, not its folder or volume
        std::string reason;
    };
    using Kind = Judgement::Kind;

    fs::path folder() const { return file.parent_path(); }

    // Why the file (or its folder, for a new file) cannot be written: the
    // system's error and whether the file is its cause; 0 when it can.
    std::pair<int, bool> writeRefusal() const {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != ENOENT) {
            const int error = errno;
            return {error, error != EROFS && error != ENOSPC && error != EDQUOT && error != EIO};
        } else if (isLink(file)) {
            // A link to a file yet to be made, where it leads.
            std::error_code ec;
            fs::path target = fs::read_symlink(file, ec);
            if (ec) return {ec.value(), true};
            if (target.is_relative()) target = folder() / target;
            if (::access(target.parent_path().c_str(), W_OK) != 0) return {errno, true};
            return {0, false};
        }
        // Its log and index are made beside it.
        if (::access(folder().c_str(), W_OK) != 0) return {errno, false};
        return {0, false};
    }

    Judgement refusedBy(int systemError, const std::string& reason) const {
        auto [error, ofFile] = writeRefusal();
        if (error == 0) {
            error = systemError ? systemError : EIO;
            ofFile = false;
        }
        return {Kind::refused, error, ofFile, reason.empty() ? std::strerror(error) : reason};
    }

    Judgement judge(const StoreFailure& failure) const {
        const int primary = failure.primary();
        if (isBusy(primary)) return {Kind::busy, EBUSY, true, failure.what()};
        if (primary == SQLITE_FULL) return {Kind::refused, ENOSPC, false, std::strerror(ENOSPC)};
        // A file the system lets us write that SQLite will not: a later format's header.
        if (primary == SQLITE_READONLY) {
            const auto [error, ofFile] = writeRefusal();
            if (error == 0) return {Kind::damaged, 0, true, failure.what()};
            return {Kind::refused, error, ofFile, std::strerror(error)};
        }
        if (isDamage(primary)) return {Kind::damaged, 0, true, failure.what()};
        return refusedBy(failure.systemError, failure.systemError ? std::strerror(failure.systemError) : "");
    }

    // Runs `sql`, retrying while another process holds the store: SQLite
    // answers some of those races at once, without its busy handler (the
    // switch to WAL while another process opens the file, WAL recovery).
    void execWaiting(const char* sql, int waitMilliseconds = writeWaitMilliseconds) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
        for (;;) {
            try {
                exec(sql);
                return;
            } catch (const StoreFailure& failure) {
                if (!isBusy(failure.primary()) || std::chrono::steady_clock::now() > deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    void exec(const char* sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw StoreFailure(db);
    }

    // Whether the store's table, when there is one, has the shape this store
    // writes; a file that holds another `kv` is not this store.
    static bool tableFits(sqlite3* connection) {
        {
            Statement st(connection, "SELECT type FROM sqlite_schema WHERE name = 'kv'");
            const int rc = sqlite3_step(st.get());
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) throw StoreFailure(connection);
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            if (!type || std::string_view(type) != "table") return false;
        }
        // A key of another declared type holds the store's names as written
        // (they are never numbers), and its values are JSON objects, which no
        // column type changes; but a key that is the row's number takes none
        // of its keys.
        Statement st(connection, "PRAGMA table_info(kv)");
        int columns = 0;
        std::optional<std::string> keyDeclared;
        bool value = false;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            ++columns;
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
            const auto* declared = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
            const int primaryKey = sqlite3_column_int(st.get(), 5);
            if (name && sqlite3_stricmp(name, "key") == 0 && primaryKey == 1) keyDeclared = declared ? declared : "";
            if (name && sqlite3_stricmp(name, "value") == 0 && primaryKey == 0) value = true;
        }
        if (rc != SQLITE_DONE) throw StoreFailure(connection);
        const bool key = keyDeclared && !isRowNumber(connection, keyDeclared->c_str());
        return columns == 2 && key && value;
    }

    // Reads every page and, on a store of the size the program writes,
    // compares the key index with the table: damage shows here at once
    // instead of as a value that is set and never read back.
    static bool pagesIntact(sqlite3* connection, int waitMilliseconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
        const char* check = storeBytes(connection) <= wholeCheckLimit ? "PRAGMA integrity_check" : "PRAGMA quick_check";
        for (;;) {
            Statement st(connection, check);
            const int rc = sqlite3_step(st.get());
            if (rc == SQLITE_ROW) {
                const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
                return answer && std::string_view(answer) == "ok";
            }
            const StoreFailure failure(connection);
            if (!isBusy(failure.primary()) || std::chrono::steady_clock::now() > deadline) throw failure;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Opens the file read and write, looking at it before anything is
    // written: a damaged file stays as it was found.
    Judgement openOnFile(int waitMilliseconds = openingWaitMilliseconds) const {
        close();
        logIdentity.reset();
        indexIdentity.reset();
        const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) return refusedBy(db ? sqlite3_system_errno(db) : 0, "");
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, waitMilliseconds);
        // SQLite falls back to reading a file it may not write.
        if (sqlite3_db_readonly(db, "main") == 1) return refusedBy(EACCES, "");
        try {
            if (!pagesIntact(db, waitMilliseconds) || !tableFits(db)) return {Kind::damaged, 0, true, "damaged"};
            // A header of a later format reads, and refuses writes.
            if (sqlite3_db_readonly(db, "main") == 1) {
                const auto [error, ofFile] = writeRefusal();
                if (error == 0) return {Kind::damaged, 0, true, "attempt to write a readonly database"};
                return {Kind::refused, error, ofFile, std::strerror(error)};
            }
            execWaiting("PRAGMA journal_mode=WAL", waitMilliseconds);
            execWaiting("PRAGMA synchronous=NORMAL", waitMilliseconds);
            execWaiting(createTable, waitMilliseconds);
            // Whether another program holds it for writing past the wait.
            execWaiting("BEGIN IMMEDIATE", waitMilliseconds);
            exec("COMMIT");
        } catch (const StoreFailure& failure) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return judge(failure);
        }
        sqlite3_busy_timeout(db, writeWaitMilliseconds);
        // The log stays while this connection is open: no other closes it
        // away under a reader.
        logIdentity = identityAt(file.string() + "-wal");
        indexIdentity = identityAt(file.string() + "-shm");
        return {};
    }

    static std::optional<std::pair<dev_t, ino_t>> identityAt(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return std::pair{st.st_dev, st.st_ino};
    }

    // Before a write: the file at the store's path, and its log, are still
    // the ones this connection writes. A copy renamed over the file (as sync
    // and backup tools do it), the file or its log removed: what the
    // connection wrote would reach no later opening, or a stale log would be
    // read over the new file. The store then saves nothing, and says so.
    void ensureInPlace() const {
        if (!db || unsaved) return;
        int moved = 0;
        const bool fileMoved = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved;
        const bool logMoved = logIdentity && identityAt(file.string() + "-wal") != logIdentity;
        if (fileMoved || logMoved)
            throw StoreFailure(SQLITE_READONLY_DBMOVED, fileMoved ? "the file was replaced or removed"
                                                                   : "its log was replaced or removed");
    }

    void openMemory() const {
        close();
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw StoreFailure(db);
        exec(createTable);
    }

    // Copies every value `source` holds into the memory store; false when
    // they could not all be read.
    bool copyValues(sqlite3* source) const {
        Statement from(source, "SELECT key, value FROM kv");
        Statement into(db, "INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)");
        int rc;
        while ((rc = sqlite3_step(from.get())) == SQLITE_ROW) {
            const auto* key = sqlite3_column_text(from.get(), 0);
            const auto* value = sqlite3_column_text(from.get(), 1);
            if (!key || !value) continue;
            sqlite3_bind_text(into.get(), 1, reinterpret_cast<const char*>(key), sqlite3_column_bytes(from.get(), 0),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(into.get(), 2, reinterpret_cast<const char*>(value), sqlite3_column_bytes(from.get(), 1),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(into.get()) != SQLITE_DONE) throw StoreFailure(db);
            sqlite3_reset(into.get());
        }
        return rc == SQLITE_DONE;
    }

    enum class Copy { read, nothing, damaged };

    // The store as it stands, copied into memory: readable at once, saved
    // never. `mainFileAlone` reads the main file without its log, whatever
    // stands where the log is.
    Copy readCopy(bool mainFileAlone = false) const {
        openMemory();
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Copy::nothing;
        // Through its log when that can be read, else the main file alone
        // (a read-only volume may lack the log's index).
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        const std::string url = fileURLString(ec ? file : absolute);
        std::vector<std::string> uris{url + "?immutable=1"};
        if (!mainFileAlone) uris.insert(uris.begin(), url + "?mode=ro");
        Copy copied = Copy::nothing;
        for (const std::string& uri : uris) {
            sqlite3* source = nullptr;
            if (sqlite3_open_v2(uri.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(source, openingWaitMilliseconds);
                try {
                    if (!pagesIntact(source, openingWaitMilliseconds) || !tableFits(source)) {
                        copied = Copy::damaged;
                    } else {
                        Statement has(source, "SELECT 1 FROM sqlite_schema WHERE name = 'kv'");
                        const bool table = sqlite3_step(has.get()) == SQLITE_ROW;
                        copied = !table || copyValues(source) ? Copy::read : Copy::nothing;
                    }
                } catch (const StoreFailure& failure) {
                    copied = isDamage(failure.primary()) ? Copy::damaged : Copy::nothing;
                }
            }
            sqlite3_close_v2(source);
            if (copied != Copy::nothing) break;
            openMemory();
        }
        return copied;
    }

    // What stood beside the file before the opening: the log's index by its
    // bytes, and which companions there were at all.
    struct Companions {
        std::optional<std::string> index;
        std::array<bool, companionSuffixes.size()> present{};
        static Companions of(const fs::path& store) {
            Companions found;
            found.index = smallFileBytes(store.string() + "-shm");
            for (std::size_t i = 0; i < companionSuffixes.size(); ++i) {
                std::error_code ec;
                found.present[i] = fs::exists(fs::symlink_status(store.string() + companionSuffixes[i], ec));
            }
            return found;
        }
    };

    // Moves the damaged file and its log aside under a name of its own, as they
    // were found: the log's index with the bytes it had before the store was
    // opened, and nothing the opening made beside it.
    std::optional<fs::path> moveDamagedAside(int& why, const Companions& before) const {
        // The file a link leads to is what is damaged; the link stays.
        std::error_code ec;
        fs::path damaged = fs::canonical(file, ec);
        if (ec) damaged = file;
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        const std::string base = damaged.string() + std::string(Defaults::damagedSuffix) + stamp;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path aside = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
            try {
                moveWithoutReplacing(damaged, aside);
            } catch (const FileOperationError& error) {
                if (error.code() == FileOperationError::Code::fileWriteFileExists) continue;
                why = error.posixError().value_or(EIO);
                return std::nullopt;
            }
            for (std::size_t i = 0; i < companionSuffixes.size(); ++i) {
                const std::string_view companion = companionSuffixes[i];
                const fs::path from = damaged.string() + std::string(companion);
                const fs::path to = aside.string() + std::string(companion);
                if (!fs::exists(fs::symlink_status(from, ec))) continue;
                if (!before.present[i]) {
                    fs::remove(from, ec);
                    continue;
                }
                try {
                    moveWithoutReplacing(from, to);
                } catch (const std::exception&) {
                    // Moves within one folder fail together; the file itself is aside already.
                    continue;
                }
                if (companion == "-shm" && before.index) {
                    const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
                    if (fd >= 0) {
                        [[maybe_unused]] const ssize_t wrote = ::write(fd, before.index->data(), before.index->size());
                        ::close(fd);
                    }
                }
            }
            return aside;
        }
        why = EEXIST;
        return std::nullopt;
    }

    OpeningNotice noticeOf(OpeningNotice::Case condition, int error, bool ofFile, std::string reason) const {
        OpeningNotice notice;
        notice.condition = condition;
        notice.file = file;
        notice.reason = std::move(reason);
        notice.errorCode = error;
        notice.cause = error == EBUSY ? Cause::heldByAnother : causeOfError(error);
        notice.fileIsTheCause = ofFile;
        return notice;
    }

    void tell(OpeningNotice notice) const {
        opening = std::move(notice);
        noticePending = true;
    }

    void goUnsaved(OpeningNotice notice) const {
        unsaved = notice;
        tell(std::move(notice));
    }

    // Read as it stands, saved never. What stands in the place of its log
    // or the log's index (`named`) is not opened: the main file is read
    // without them.
    void startUnsaved(int error, bool ofFile, std::string reason, const fs::path& named = {}) {
        const Logger log("defaults");
        OpeningNotice notice = noticeOf(OpeningNotice::Case::unsaved, error, ofFile, std::move(reason));
        if (!named.empty()) notice.file = named;
        Copy copy = Copy::nothing;
        try {
            if (named.empty() || named != file) copy = readCopy(!named.empty());
            else openMemory();
        } catch (const std::exception& failure) {
            log.error("Einstellungen nicht lesbar, es gilt der Standard: " + std::string(failure.what()));
            openMemory();
        }
        if (copy == Copy::damaged) {
            // Damaged and not writable: it cannot be moved either.
            openMemory();
            notice.condition = OpeningNotice::Case::damagedInPlace;
        }
        notice.readNothing = copy != Copy::read;
        log.error("Einstellungen in " + file.string() + " nicht speicherbar: " + notice.reason);
        goUnsaved(std::move(notice));
    }

    // A folder on the way to the store that cannot be entered or is none, or
    // a path too long to open: nothing is read, and the notice names that folder.
    void startUnreachable(const fs::path& place, int error, Cause cause) {
        openMemory();
        OpeningNotice notice = noticeOf(OpeningNotice::Case::unsaved, error, false, std::strerror(error));
        notice.cause = cause;
        notice.unreachable = place;
        notice.readNothing = true;
        Logger("defaults").error("Einstellungen nicht erreichbar, " + place.string() + ": " + notice.reason);
        goUnsaved(std::move(notice));
    }

    void open(std::error_code folderError, bool noHome) {
        const Logger log("defaults");
        if (noHome) {
            openMemory();
            OpeningNotice notice = noticeOf(OpeningNotice::Case::unsaved, ENOENT, false, "no home folder");
            notice.cause = Cause::noHome;
            notice.readNothing = true;
            log.error("Einstellungen nicht speicherbar: kein Benutzerordner");
            goUnsaved(std::move(notice));
            return;
        }
        if (const auto onTheWay = firstUnusableFolder(folder())) {
            const int error = onTheWay->error;
            startUnreachable(onTheWay->place, error, error == ENOTDIR ? Cause::notAFolder : causeOfError(error));
            return;
        }
        {
            // As SQLite names it: through every link.
            std::error_code ec;
            const fs::path real = fs::weakly_canonical(file, ec);
            if ((ec ? file : real).string().size() > longestStorePath) {
                startUnreachable(folder(), ENAMETOOLONG, Cause::pathTooLong);
                return;
            }
        }
        // Whatever stands at its path or its log's is looked at before it is
        // opened: a pipe would hold the opening, a folder takes no store.
        for (const std::string& path : {file.string(), file.string() + "-wal", file.string() + "-shm"}) {
            int refusal = standingRefusal(path);
            if (!refusal && path != file.string()) refusal = unwritableCompanion(path);
            if (refusal) {
                startUnsaved(refusal, true, std::strerror(refusal), path);
                return;
            }
        }
        std::error_code ec;
        if (folderError && !fs::exists(file, ec)) {
            startUnsaved(folderError.value(), false, folderError.message());
            return;
        }
        std::error_code resolved;
        fs::path real = fs::canonical(file, resolved);
        const Companions before = Companions::of(resolved ? file : real);
        Judgement judgement = openOnFile();
        if (judgement.kind == Kind::refused || judgement.kind == Kind::busy) {
            startUnsaved(judgement.error, judgement.ofFile, judgement.reason);
            if (opening && opening->condition != OpeningNotice::Case::damagedInPlace) return;
            if (opening) {
                // A damaged file behind the refusal: try to move it all the same.
                judgement.kind = Kind::damaged;
            }
        }
        if (judgement.kind == Kind::usable) return;
        // Nothing found may go into the damaged file as it closes.
        if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        close();
        int moveWhy = 0;
        const auto aside = moveDamagedAside(moveWhy, before);
        if (!aside) {
            log.error("Beschädigte Einstellungen in " + file.string() + " nicht beiseitelegbar: " + std::strerror(moveWhy));
            openMemory();
            const auto [error, ofFile] = writeRefusal();
            OpeningNotice notice = noticeOf(OpeningNotice::Case::damagedInPlace, moveWhy, error != 0 && ofFile,
                                            std::strerror(moveWhy));
            notice.readNothing = true;
            goUnsaved(std::move(notice));
            return;
        }
        log.error("Beschädigte Einstellungen beiseitegelegt als " + aside->string());
        unsaved.reset();
        OpeningNotice notice = noticeOf(OpeningNotice::Case::setAside, 0, true, {});
        notice.setAsideFile = *aside;
        notice.readNothing = true;
        const Judgement fresh = openOnFile();
        if (fresh.kind != Kind::usable) {
            openMemory();
            OpeningNotice refused = noticeOf(OpeningNotice::Case::unsaved, fresh.error, fresh.ofFile, fresh.reason);
            unsaved = refused;
        }
        tell(std::move(notice));
    }

    // After a failure of the file once it was open: what it held goes on in
    // memory, nothing more is saved, and the user hears of it as of a refusal
    // at the opening.
    void failOver(const StoreFailure& failure) const {
        const Logger log("defaults");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        transactionDepth = 0;
        const bool replaced = failure.code == SQLITE_READONLY_DBMOVED;
        Judgement judgement = replaced ? Judgement{Kind::refused, 0, true, failure.what()} : judge(failure);
        if (judgement.kind == Kind::damaged) judgement = {Kind::refused, failure.systemError, true, failure.what()};
        if (judgement.kind == Kind::busy) judgement.reason = std::strerror(EBUSY);
        sqlite3* onFile = std::exchange(db, nullptr);
        Copy copy = Copy::nothing;
        try {
            openMemory();
            copy = copyValues(onFile) ? Copy::read : Copy::nothing;
        } catch (const std::exception&) {
            copy = Copy::nothing;
        }
        sqlite3_db_config(onFile, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(onFile);
        // The log and its index that stay beside a replaced file are the old
        // file's: a later opening would read them over the new one.
        if (replaced) {
            if (logIdentity && identityAt(file.string() + "-wal") == logIdentity) ::unlink((file.string() + "-wal").c_str());
            if (indexIdentity && identityAt(file.string() + "-shm") == indexIdentity)
                ::unlink((file.string() + "-shm").c_str());
        }
        logIdentity.reset();
        indexIdentity.reset();
        if (copy != Copy::read) {
            try {
                copy = readCopy();
            } catch (const std::exception&) {
                openMemory();
            }
        }
        OpeningNotice notice = noticeOf(OpeningNotice::Case::unsaved, judgement.error, judgement.ofFile, judgement.reason);
        if (judgement.error == 0) notice.errorCode = failure.code;
        if (replaced) notice.cause = Cause::replaced;
        notice.readNothing = copy != Copy::read;
        notice.later = true;
        // Not tried again by the very write that failed.
        lastHeldTry = std::chrono::steady_clock::now();
        log.error("Einstellungen in " + file.string() + " nicht mehr speicherbar, weiter ohne Sichern: " +
                  std::string(failure.what()));
        goUnsaved(std::move(notice));
    }

    // Whether the store is in memory for a while only: another program held
    // its file, or its volume was full, and nothing else.
    bool onlyHeld() const {
        return unsaved && (unsaved->cause == Cause::heldByAnother || unsaved->cause == Cause::volumeFull) &&
               unsaved->condition == OpeningNotice::Case::unsaved;
    }

    // Whether the store's volume has room for `changes` and its log again.
    bool roomFor(const std::map<std::string, std::optional<std::string>>& changes) const {
        std::uintmax_t needed = minimumRoom;
        for (const auto& [key, stored] : changes) needed += key.size() + (stored ? stored->size() : 0);
        struct statvfs volume {};
        if (::statvfs(folder().c_str(), &volume) != 0) return false;
        return std::uintmax_t(volume.f_bavail) * volume.f_frsize >= 2 * needed;
    }

    // While held: a change the file gets once it can be written again.
    void noteChange(std::string_view key, std::optional<std::string> stored) const {
        if (onlyHeld()) changedWhileHeld[std::string(key)] = std::move(stored);
    }

    // A store another program only held, or whose volume was full, is tried again, briefly at a write
    // (no more than once a `heldRetryInterval`) and longer for what must be
    // saved: once the file can be written, what the run changed meanwhile
    // goes into it, and the store is its file again. While it is still held
    // nothing changes, and nothing more is told.
    void retryIfOnlyHeld(bool saving) const {
        if (!onlyHeld() || transactionDepth > 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!saving && now - lastHeldTry < heldRetryInterval) return;
        lastHeldTry = now;
        // A write with nothing to write proves no room on a full volume.
        if (unsaved->cause == Cause::volumeFull && !roomFor(changedWhileHeld)) return;
        const int wait = saving ? savingRetryWaitMilliseconds : heldRetryWaitMilliseconds;
        sqlite3* memory = std::exchange(db, nullptr);
        bool back = openOnFile(wait).kind == Kind::usable;
        if (back) {
            sqlite3_busy_timeout(db, wait);
            try {
                exec("BEGIN IMMEDIATE");
                for (const auto& [key, stored] : changedWhileHeld) {
                    // This run's change is the later one; the other run's is told.
                    const auto before = heldBeforeChange.find(key);
                    const auto standing = storedText(key);
                    if (before != heldBeforeChange.end() && standing != before->second && standing != stored)
                        Logger("defaults").error("Einstellung " + key +
                                                 " auch von einem anderen Programmlauf geändert, dieser Lauf schreibt seinen Wert");
                    writeStored(key, stored);
                }
                exec("COMMIT");
            } catch (const StoreFailure&) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                back = false;
            }
        }
        if (!back) {
            close();
            logIdentity.reset();
            indexIdentity.reset();
            db = memory;
            return;
        }
        sqlite3_busy_timeout(db, writeWaitMilliseconds);
        sqlite3_close_v2(memory);
        unsaved.reset();
        changedWhileHeld.clear();
        heldBeforeChange.clear();
        Logger("defaults").notice("Einstellungen in " + file.string() + " wieder speicherbar");
    }

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back on an exception.
    template <typename F> auto transaction(F&& body) const {
        if (transactionDepth == 0) {
            retryIfOnlyHeld(false);
            ensureInPlace();
        }
        execWaiting("BEGIN IMMEDIATE");
        bool inBody = true;
        ++transactionDepth;
        try {
            auto result = body();
            inBody = false;
            --transactionDepth;
            exec("COMMIT");
            return result;
        } catch (...) {
            if (inBody) --transactionDepth;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::optional<DefaultsValue> read(std::string_view key) const {
        {
            Statement st(db, "SELECT value FROM kv WHERE key = ?1");
            sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            int rc = sqlite3_step(st.get());
            if (rc == SQLITE_DONE) return std::nullopt;
            if (rc != SQLITE_ROW) throw StoreFailure(db);
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            if (!text) return std::nullopt;
            if (!oversized(static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0))))
                return decodeDefaultsValue(text);
        }
        setAsideUnread(key);
        return std::nullopt;
    }

    static bool oversized(std::size_t bytes) { return bytes > Defaults::storedValueSizeLimit; }

    static bool isSetAsideKey(std::string_view key) {
        const auto suffix = Defaults::setAsideSuffix;
        return key.size() > suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    }

    // A value too large to read goes aside unread; one already aside stays where it is.
    // Inside a change of the key a failed move fails that change. A plain read
    // whose move cannot be written (the store busy past its wait, a full disk)
    // leaves the value whole under its key and answers as for a missing value:
    // the read fails no caller, and a later read tries again.
    void setAsideUnread(std::string_view key) const {
        if (isSetAsideKey(key)) return;
        if (transactionDepth > 0) {
            moveAside(key);
            return;
        }
        try {
            transaction([&] {
                moveAside(key);
                return 0;
            });
        } catch (const std::exception& error) {
            Logger("defaults").error("Gespeicherter Wert unter " + std::string(key) +
                                     " zu groß zum Lesen und nicht beiseitegelegt, er bleibt unter seinem Schlüssel: " +
                                     std::string(error.what()));
        }
    }

    void moveAside(std::string_view key) const {
        const std::string aside = std::string(key) + std::string(Defaults::setAsideSuffix);
        write(aside, std::nullopt);
        if (onlyHeld()) noteChange(aside, storedText(key));
        Statement st(db, "UPDATE kv SET key = ?2 WHERE key = ?1");
        sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st.get(), 2, aside.data(), static_cast<int>(aside.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st.get()) != SQLITE_DONE) throw StoreFailure(db);
        noteChange(key, std::nullopt);
        if (sqlite3_changes(db) > 0 && std::find(setAsideKeys.begin(), setAsideKeys.end(), key) == setAsideKeys.end())
            setAsideKeys.emplace_back(key);
    }

    void write(std::string_view key, const std::optional<DefaultsValue>& value) const {
        if (transactionDepth == 0) {
            retryIfOnlyHeld(false);
            ensureInPlace();
        }
        std::optional<std::string> stored;
        if (value) stored = encodeDefaultsValue(*value);
        if (onlyHeld() && !heldBeforeChange.contains(std::string(key)))
            heldBeforeChange.emplace(std::string(key), storedText(key));
        writeStored(key, stored);
        noteChange(key, std::move(stored));
    }

    // A key's stored text, raw; nothing when it has none.
    std::optional<std::string> storedText(std::string_view key) const {
        Statement st(db, "SELECT value FROM kv WHERE key = ?1");
        sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
        if (!text) return std::nullopt;
        return std::string(text, std::size_t(sqlite3_column_bytes(st.get(), 0)));
    }

    void writeStored(std::string_view key, const std::optional<std::string>& stored) const {
        if (stored) {
            Statement st(db, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
            sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st.get(), 2, stored->data(), static_cast<int>(stored->size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) != SQLITE_DONE) throw StoreFailure(db);
        } else {
            Statement st(db, "DELETE FROM kv WHERE key = ?1");
            sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) != SQLITE_DONE) throw StoreFailure(db);
        }
    }
};

// Runs `body` under the store's lock. A failure of the file moves the store
// into memory with what it held, and `body` runs again there; the listener
// hears of a notice once the lock is let go.
template <typename F> auto Defaults::run(F&& body) const {
    bool heard = false;
    auto tellListener = [&] {
        if (!heard) return;
        Registry& r = registry();
        NoticeListener listener;
        {
            std::lock_guard lock(r.listenerMutex);
            listener = r.listener;
        }
        if (listener) listener(name_);
    };
    struct Teller {
        decltype(tellListener)& tell;
        ~Teller() { tell(); }
    } teller{tellListener};
    std::lock_guard lock(impl_->mutex);
    auto heardNow = [&] { heard = std::exchange(impl_->noticePending, false) || heard; };
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            heardNow();
            return;
        } else {
            auto result = body();
            heardNow();
            return result;
        }
    } catch (const StoreFailure& failure) {
        // In memory there is nothing to go on with.
        if (impl_->unsaved) throw;
        impl_->failOver(failure);
        heardNow();
    }
    return body();
}

fs::path Defaults::storageDirectory() {
    const auto base = configHomeFolder();
    if (!base) throw std::runtime_error("settings store: no home folder");
    return *base / "Tarvello" / "defaults";
}

std::shared_ptr<Defaults> Defaults::standard() { return suite(std::string(standardSuiteName)); }

std::shared_ptr<Defaults> Defaults::suite(const std::string& name) {
    if (!validSuiteName(name)) throw std::runtime_error("settings store: unusable suite name");
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto existing = r.suites[name].lock()) return existing;
    std::shared_ptr<Defaults> made;
    if (const auto base = configHomeFolder()) {
        const fs::path dir = *base / "Tarvello" / "defaults";
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A folder that stands already, behind a link of the user's, is no
        // failure. Asked without throwing: a folder on the way that may not
        // be entered is the opening's to tell.
        std::error_code standing;
        if (ec && fs::is_directory(dir, standing)) ec.clear();
        made.reset(new Defaults(name, dir / (name + ".sqlite"), ec));
    } else {
        made.reset(new Defaults(name, fs::path(), std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    r.suites[name] = made;
    return made;
}

void Defaults::setNoticeListener(NoticeListener listener) {
    Registry& r = registry();
    std::lock_guard lock(r.listenerMutex);
    r.listener = std::move(listener);
}

void Defaults::removeSuite(const std::string& name) {
    auto store = suite(name);
    std::vector<std::string> keys;
    store->run([&] {
        keys.clear();
        store->impl_->transaction([&] {
            Statement st(store->impl_->db, "SELECT key FROM kv");
            while (sqlite3_step(st.get()) == SQLITE_ROW)
                keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
            store->impl_->exec("DELETE FROM kv");
            for (const auto& key : keys) store->impl_->noteChange(key, std::nullopt);
            return 0;
        });
    });
    for (const auto& key : keys) store->notify(key);
}

Defaults::Defaults(std::string name, fs::path file, std::error_code folderError)
    : impl_(std::make_unique<Impl>()), name_(std::move(name)) {
    const bool noHome = file.empty();
    impl_->file = std::move(file);
    impl_->open(folderError, noHome);
}

Defaults::~Defaults() = default;

std::optional<Defaults::OpeningNotice> Defaults::takeOpeningNotice() {
    std::lock_guard lock(impl_->mutex);
    impl_->noticePending = false;
    return std::exchange(impl_->opening, std::nullopt);
}

std::optional<std::string> Defaults::unsavedReason() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->unsaved) return std::nullopt;
    return impl_->unsaved->reason;
}

void Defaults::requireSaving() const {
    std::lock_guard lock(impl_->mutex);
    impl_->retryIfOnlyHeld(true);
    if (impl_->unsaved) throw Unsaved(*impl_->unsaved);
}

std::optional<DefaultsValue> Defaults::storedObject(std::string_view key) const {
    return run([&] { return impl_->read(key); });
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
    return run([&]() -> std::optional<DefaultsValue> {
        if (auto v = impl_->read(key)) return v;
        if (auto it = impl_->registered.find(std::string(key)); it != impl_->registered.end()) return it->second;
        return std::nullopt;
    });
}

void Defaults::set(std::string_view key, const DefaultsValue& value) {
    run([&] { impl_->write(key, value); });
    notify(std::string(key));
}

void Defaults::remove(std::string_view key) {
    run([&] { impl_->write(key, std::nullopt); });
    notify(std::string(key));
}

std::optional<std::int64_t> DefaultsValue::asInteger() const {
    if (auto i = get<std::int64_t>()) return *i;
    if (auto d = get<double>(); d && !std::isnan(*d)) {
        // 2^63 is the first double above the range.
        if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<bool> DefaultsValue::asBoolean() const {
    if (auto b = get<bool>()) return *b;
    if (auto i = get<std::int64_t>()) return *i != 0;
    if (auto d = get<double>()) return *d != 0;
    return std::nullopt;
}

bool Defaults::boolean(std::string_view key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto flag = v->asBoolean()) return *flag;
    if (auto s = v->get<std::string>()) {
        return *s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || std::strtoll(s->c_str(), nullptr, 10) != 0;
    }
    return false;
}

std::int64_t Defaults::integer(std::string_view key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto i = v->get<std::int64_t>()) return *i;
    if (auto b = v->get<bool>()) return *b ? 1 : 0;
    if (auto d = v->get<double>()) {
        if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return 0;
        return static_cast<std::int64_t>(*d);
    }
    if (auto s = v->get<std::string>()) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

double Defaults::doubleValue(std::string_view key) const {
    auto v = object(key);
    if (!v) return 0;
    if (auto d = v->get<double>()) return *d;
    if (auto i = v->get<std::int64_t>()) return static_cast<double>(*i);
    if (auto b = v->get<bool>()) return *b ? 1 : 0;
    if (auto s = v->get<std::string>()) return plainStrtod(s->c_str(), nullptr);
    return 0;
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto s = v->get<std::string>()) return *s;
    if (auto i = v->get<std::int64_t>()) return std::to_string(*i);
    if (auto d = v->get<double>()) {
        json j = *d;
        return j.dump();
    }
    return std::nullopt;
}

std::optional<DefaultsData> Defaults::data(std::string_view key) const {
    auto v = object(key);
    if (v && v->is<DefaultsData>()) return *v->get<DefaultsData>();
    return std::nullopt;
}

std::optional<DefaultsArray> Defaults::array(std::string_view key) const {
    auto v = object(key);
    if (v && v->is<DefaultsArray>()) return *v->get<DefaultsArray>();
    return std::nullopt;
}

std::optional<DefaultsDictionary> Defaults::dictionary(std::string_view key) const {
    auto v = object(key);
    if (v && v->is<DefaultsDictionary>()) return *v->get<DefaultsDictionary>();
    return std::nullopt;
}

void Defaults::registerDefaults(const DefaultsDictionary& values) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [k, v] : values) impl_->registered[k] = v;
}

void Defaults::update(std::string_view key,
                      const std::function<std::optional<DefaultsValue>(const std::optional<DefaultsValue>&)>& change) {
    run([&] {
        impl_->transaction([&] {
            auto next = change(impl_->read(key));
            impl_->write(key, next);
            return 0;
        });
    });
    notify(std::string(key));
}

bool Defaults::compareAndSet(std::string_view key, const std::optional<DefaultsValue>& expected,
                             const std::optional<DefaultsValue>& newValue) {
    const bool written = run([&] {
        return impl_->transaction([&] {
            if (impl_->read(key) != expected) return false;
            impl_->write(key, newValue);
            return true;
        });
    });
    if (written) notify(std::string(key));
    return written;
}

DefaultsDictionary Defaults::storedValues() const {
    return run([&] {
        DefaultsDictionary out;
        std::vector<std::string> oversized;
        {
            Statement st(impl_->db, "SELECT key, value FROM kv");
            int rc;
            while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
                std::string key = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
                if (Impl::oversized(static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)))) {
                    oversized.push_back(std::move(key));
                } else if (auto v = text ? decodeDefaultsValue(text) : std::nullopt) {
                    out.emplace(std::move(key), std::move(*v));
                }
            }
            if (rc != SQLITE_DONE) throw StoreFailure(impl_->db);
        }
        for (const auto& key : oversized) impl_->setAsideUnread(key);
        return out;
    });
}

bool Defaults::hasStoredValue(std::string_view key) const {
    return run([&] {
        Statement st(impl_->db, "SELECT 1 FROM kv WHERE key = ?1");
        sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreFailure(impl_->db);
        return rc == SQLITE_ROW;
    });
}

void Defaults::setAside(std::string_view key) {
    {
        // A move the file refuses leaves the value where it is, whole: the
        // caller hears of it, and the store goes on with its file.
        std::lock_guard lock(impl_->mutex);
        impl_->transaction([&] {
            impl_->moveAside(key);
            return 0;
        });
    }
    notify(std::string(key));
}

std::vector<std::string> Defaults::takeSetAsideKeys() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->setAsideKeys, {});
}

std::vector<std::string> Defaults::takeSetAsideKeys(const std::vector<std::string_view>& keys) {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> taken;
    std::erase_if(impl_->setAsideKeys, [&](const std::string& key) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
        taken.push_back(key);
        return true;
    });
    return taken;
}

void Defaults::removeSetAsideValues(const std::vector<std::string_view>& kept) {
    std::vector<std::string> removed;
    run([&] {
        removed.clear();
        impl_->transaction([&] {
            {
                Statement st(impl_->db, "SELECT key FROM kv");
                while (sqlite3_step(st.get()) == SQLITE_ROW) {
                    std::string key = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
                    if (Impl::isSetAsideKey(key) && std::find(kept.begin(), kept.end(), key) == kept.end())
                        removed.push_back(std::move(key));
                }
            }
            for (const auto& key : removed) impl_->write(key, std::nullopt);
            return 0;
        });
    });
    for (const auto& key : removed) notify(key);
}

std::shared_ptr<void> Defaults::observe(Observer observer) {
    auto holder = std::make_shared<Observer>(std::move(observer));
    std::lock_guard lock(impl_->observerMutex);
    impl_->observers.push_back(holder);
    return holder;
}

void Defaults::notify(const std::string& key) {
    std::vector<std::shared_ptr<Observer>> live;
    {
        std::lock_guard lock(impl_->observerMutex);
        auto& list = impl_->observers;
        for (auto it = list.begin(); it != list.end();) {
            if (auto o = it->lock()) {
                live.push_back(std::move(o));
                ++it;
            } else {
                it = list.erase(it);
            }
        }
    }
    for (const auto& o : live) (*o)(key);
}

}  // namespace tarvello
