#include "Platform/Defaults/Defaults.h"

#include <algorithm>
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
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Log/Log.h"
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

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Defaults>> suites;
};

Registry& registry() {
    static Registry r;
    return r;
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

struct Defaults::Impl {
    mutable std::mutex mutex;
    sqlite3* db = nullptr;
    fs::path file;
    // Set when the store lives in memory only.
    std::optional<std::string> unsaved;
    std::optional<OpeningNotice> opening;
    DefaultsDictionary registered;
    std::mutex observerMutex;
    std::vector<std::weak_ptr<Observer>> observers;
    // Guarded by `mutex`, as every read is.
    mutable int transactionDepth = 0;
    mutable std::vector<std::string> setAsideKeys;

    ~Impl() { close(); }

    void close() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    enum class Opened { writable, unwritable, damaged };

    static bool isDamage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

    // Reads every page: damage shows here at once instead of at some later read.
    bool intact() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            Statement st(db, "PRAGMA quick_check");
            int rc = sqlite3_step(st.get());
            if (rc == SQLITE_ROW) {
                const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
                return answer && std::string_view(answer) == "ok";
            }
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Opened setUp(std::string& why, bool wal) {
        try {
            sqlite3_busy_timeout(db, 10000);
            if (wal) {
                execWaiting("PRAGMA journal_mode=WAL");
                execWaiting("PRAGMA synchronous=NORMAL");
            }
            execWaiting("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
            if (!intact()) return Opened::damaged;
        } catch (const std::runtime_error&) {
            if (isDamage(sqlite3_extended_errcode(db) & 0xff)) return Opened::damaged;
            why = sqlite3_errmsg(db);
            return Opened::unwritable;
        }
        return Opened::writable;
    }

    Opened openWritable(std::string& why) {
        close();
        const int rc = sqlite3_open_v2(file.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                           SQLITE_OPEN_NOFOLLOW,
                                       nullptr);
        if (rc != SQLITE_OK) {
            why = reasonOfFile();
            if (why.empty()) why = db ? sqlite3_errmsg(db) : "out of memory";
            return Opened::unwritable;
        }
        // SQLite falls back to reading a file it may not write.
        if (sqlite3_db_readonly(db, "main") == 1) {
            why = reasonOfFile();
            if (why.empty()) why = "attempt to write a readonly database";
            return Opened::unwritable;
        }
        return setUp(why, true);
    }

    // Why the file (or its folder, for a new one) cannot be opened for writing.
    std::string reasonOfFile() const {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (errno != ENOENT) return std::strerror(errno);
        if (::access(file.parent_path().c_str(), W_OK) != 0) return std::strerror(errno);
        return {};
    }

    // The store as it stands, copied into memory: readable at once, saved never.
    Opened openCopy() {
        openMemory();
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) {
            std::string ignored;
            return setUp(ignored, false);
        }
        // Through its log when that can be read, else the main file alone
        // (a read-only volume may lack the log's index).
        int code = SQLITE_CANTOPEN;
        const std::string url = fileURLString(fs::absolute(file));
        for (const std::string& uri : {url + "?mode=ro", url + "?immutable=1"}) {
            sqlite3* source = nullptr;
            code = sqlite3_open_v2(uri.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
            if (code == SQLITE_OK) {
                sqlite3_backup* backup = sqlite3_backup_init(db, "main", source, "main");
                code = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(db);
                if (backup) sqlite3_backup_finish(backup);
                if (code == SQLITE_DONE) code = SQLITE_OK;
            }
            sqlite3_close_v2(source);
            if (code == SQLITE_OK || isDamage(code & 0xff)) break;
        }
        if (isDamage(code & 0xff)) return Opened::damaged;
        if (code != SQLITE_OK) throw std::runtime_error("settings store: cannot read " + file.string());
        std::string ignored;
        return setUp(ignored, false);
    }

    void openMemory() {
        close();
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("settings store: out of memory");
    }

    void openEmpty() {
        openMemory();
        exec("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    }

    // Moves the damaged file and its log aside under a name of its own.
    std::optional<fs::path> moveDamagedAside(std::string& why) const {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        const std::string base = file.string() + std::string(Defaults::damagedSuffix) + stamp;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path aside = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
            try {
                moveWithoutReplacing(file, aside);
            } catch (const FileOperationError& error) {
                if (error.code() == FileOperationError::Code::fileWriteFileExists) continue;
                why = std::strerror(error.posixError().value_or(EIO));
                return std::nullopt;
            }
            for (const char* companion : {"-wal", "-shm"}) {
                const fs::path from = file.string() + companion;
                std::error_code ec;
                if (fs::exists(fs::symlink_status(from, ec))) {
                    try {
                        moveWithoutReplacing(from, aside.string() + companion);
                    } catch (const std::exception&) {
                        // Moves within one folder fail together; the file itself is aside already.
                    }
                }
            }
            return aside;
        }
        why = std::strerror(EEXIST);
        return std::nullopt;
    }

    void open(std::error_code folderError) {
        const Logger log("defaults");
        std::string why;
        std::error_code ec;
        Opened opened = folderError && !fs::exists(fs::symlink_status(file, ec)) ? Opened::unwritable
                                                                                  : openWritable(why);
        if (folderError && why.empty()) why = folderError.message();
        if (opened == Opened::unwritable) {
            Opened copy = Opened::writable;
            try {
                copy = openCopy();
            } catch (const std::exception& error) {
                log.error("Einstellungen nicht lesbar, es gilt der Standard: " + std::string(error.what()));
                openEmpty();
            }
            if (copy != Opened::damaged) {
                log.error("Einstellungen in " + file.string() + " nicht speicherbar: " + why);
                unsaved = why;
                opening = OpeningNotice{OpeningNotice::Case::unsaved, file, {}, why};
                return;
            }
            opened = Opened::damaged;
        }
        if (opened == Opened::writable) return;
        close();
        std::string moveWhy;
        const auto aside = moveDamagedAside(moveWhy);
        if (!aside) {
            log.error("Beschädigte Einstellungen in " + file.string() + " nicht beiseitelegbar: " + moveWhy);
            openEmpty();
            unsaved = moveWhy;
            opening = OpeningNotice{OpeningNotice::Case::damagedInPlace, file, {}, moveWhy};
            return;
        }
        log.error("Beschädigte Einstellungen beiseitegelegt als " + aside->string());
        opening = OpeningNotice{OpeningNotice::Case::setAside, file, *aside, {}};
        if (openWritable(why) != Opened::writable) {
            openEmpty();
            unsaved = why;
        }
    }

    // Runs `sql`, retrying for a while when another process holds the store:
    // SQLite answers some of those races at once, without its busy handler
    // (the switch to WAL while another process opens the file, WAL recovery).
    void execWaiting(const char* sql) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            try {
                exec(sql);
                return;
            } catch (const std::runtime_error&) {
                const int code = sqlite3_errcode(db);
                if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    void exec(const char* sql) const {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "unknown";
            sqlite3_free(message);
            throw std::runtime_error("settings store: " + text);
        }
    }

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back on an exception.
    template <typename F> auto transaction(F&& body) const {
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
            if (rc != SQLITE_ROW) throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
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
        Statement st(db, "UPDATE kv SET key = ?2 WHERE key = ?1");
        sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st.get(), 2, aside.data(), static_cast<int>(aside.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st.get()) != SQLITE_DONE)
            throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
        if (sqlite3_changes(db) > 0 && std::find(setAsideKeys.begin(), setAsideKeys.end(), key) == setAsideKeys.end())
            setAsideKeys.emplace_back(key);
    }

    void write(std::string_view key, const std::optional<DefaultsValue>& value) const {
        if (value) {
            Statement st(db, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
            std::string encoded = encodeDefaultsValue(*value);
            sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st.get(), 2, encoded.data(), static_cast<int>(encoded.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) != SQLITE_DONE)
                throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
        } else {
            Statement st(db, "DELETE FROM kv WHERE key = ?1");
            sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st.get()) != SQLITE_DONE)
                throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
        }
    }

};

fs::path Defaults::storageDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) throw std::runtime_error("settings store: no home folder");
        base = fs::path(home) / ".config";
    }
    return base / "Tarvello" / "defaults";
}

Defaults::StorageWriteFailure Defaults::storageWriteFailure() {
    StorageWriteFailure failure{storageDirectory(), std::nullopt};
    // Less than this left after a failed write: it failed for room.
    constexpr unsigned long long nearlyFull = 1ull << 20;
    struct statvfs volume {};
    if (::statvfs(failure.folder.c_str(), &volume) == 0 &&
        static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize < nearlyFull)
        failure.fullVolume = volumeRootOf(failure.folder);
    return failure;
}

std::shared_ptr<Defaults> Defaults::standard() { return suite(std::string(standardSuiteName)); }

std::shared_ptr<Defaults> Defaults::suite(const std::string& name) {
    if (!validSuiteName(name)) throw std::runtime_error("settings store: unusable suite name");
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto existing = r.suites[name].lock()) return existing;
    fs::path dir = storageDirectory();
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::shared_ptr<Defaults> made(new Defaults(name, dir / (name + ".sqlite"), ec));
    r.suites[name] = made;
    return made;
}

void Defaults::removeSuite(const std::string& name) {
    auto store = suite(name);
    std::vector<std::string> keys;
    {
        std::lock_guard lock(store->impl_->mutex);
        store->impl_->transaction([&] {
            Statement st(store->impl_->db, "SELECT key FROM kv");
            while (sqlite3_step(st.get()) == SQLITE_ROW)
                keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
            store->impl_->exec("DELETE FROM kv");
            return 0;
        });
    }
    for (const auto& key : keys) store->notify(key);
}

Defaults::Defaults(std::string name, fs::path file, std::error_code folderError)
    : impl_(std::make_unique<Impl>()), name_(std::move(name)) {
    impl_->file = std::move(file);
    impl_->open(folderError);
}

Defaults::~Defaults() = default;

std::optional<Defaults::OpeningNotice> Defaults::takeOpeningNotice() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->opening, std::nullopt);
}

std::optional<std::string> Defaults::unsavedReason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unsaved;
}

void Defaults::requireSaving() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->unsaved)
        throw std::runtime_error("settings store: cannot save in " + impl_->file.string() + ": " + *impl_->unsaved);
}

std::optional<DefaultsValue> Defaults::storedObject(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->read(key);
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    if (auto v = impl_->read(key)) return v;
    if (auto it = impl_->registered.find(std::string(key)); it != impl_->registered.end()) return it->second;
    return std::nullopt;
}

void Defaults::set(std::string_view key, const DefaultsValue& value) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->write(key, value);
    }
    notify(std::string(key));
}

void Defaults::remove(std::string_view key) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->write(key, std::nullopt);
    }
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
    if (auto s = v->get<std::string>()) return std::strtod(s->c_str(), nullptr);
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
    {
        std::lock_guard lock(impl_->mutex);
        impl_->transaction([&] {
            auto next = change(impl_->read(key));
            impl_->write(key, next);
            return 0;
        });
    }
    notify(std::string(key));
}

bool Defaults::compareAndSet(std::string_view key, const std::optional<DefaultsValue>& expected,
                             const std::optional<DefaultsValue>& newValue) {
    bool written;
    {
        std::lock_guard lock(impl_->mutex);
        written = impl_->transaction([&] {
            if (impl_->read(key) != expected) return false;
            impl_->write(key, newValue);
            return true;
        });
    }
    if (written) notify(std::string(key));
    return written;
}

DefaultsDictionary Defaults::storedValues() const {
    std::lock_guard lock(impl_->mutex);
    DefaultsDictionary out;
    std::vector<std::string> oversized;
    {
        Statement st(impl_->db, "SELECT key, value FROM kv");
        while (sqlite3_step(st.get()) == SQLITE_ROW) {
            std::string key = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
            if (Impl::oversized(static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)))) {
                oversized.push_back(std::move(key));
            } else if (auto v = decodeDefaultsValue(text)) {
                out.emplace(std::move(key), std::move(*v));
            }
        }
    }
    for (const auto& key : oversized) impl_->setAsideUnread(key);
    return out;
}

bool Defaults::hasStoredValue(std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    Statement st(impl_->db, "SELECT 1 FROM kv WHERE key = ?1");
    sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(impl_->db));
    return rc == SQLITE_ROW;
}

void Defaults::setAside(std::string_view key) {
    {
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
    {
        std::lock_guard lock(impl_->mutex);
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
    }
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
