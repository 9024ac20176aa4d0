#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvello {

struct DefaultsValue;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

struct DefaultsData {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const DefaultsData&, const DefaultsData&) = default;
};

struct DefaultsDate {
    double secondsSince1970 = 0;
    friend bool operator==(const DefaultsDate&, const DefaultsDate&) = default;
};

// A stored setting keeps its type: a Boolean stays a Boolean, data stays data.
struct DefaultsValue {
    using Storage = std::variant<bool, std::int64_t, double, std::string, DefaultsData, DefaultsDate, DefaultsArray,
                                 DefaultsDictionary>;
    Storage value;

    DefaultsValue() : value(false) {}
    DefaultsValue(bool v) : value(v) {}
    DefaultsValue(int v) : value(static_cast<std::int64_t>(v)) {}
    DefaultsValue(std::int64_t v) : value(v) {}
    DefaultsValue(double v) : value(v) {}
    DefaultsValue(const char* v) : value(std::string(v)) {}
    DefaultsValue(std::string v) : value(std::move(v)) {}
    DefaultsValue(DefaultsData v) : value(std::move(v)) {}
    DefaultsValue(DefaultsDate v) : value(v) {}
    DefaultsValue(DefaultsArray v) : value(std::move(v)) {}
    DefaultsValue(DefaultsDictionary v) : value(std::move(v)) {}

    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    template <typename T> const T* get() const { return std::get_if<T>(&value); }

    // A number stored as an integer or as a finite double (truncated toward
    // zero, saturated at the 64-bit range); nothing for any other type.
    std::optional<std::int64_t> asInteger() const;
    // A Boolean, or a number read as "not zero"; nothing for any other type.
    std::optional<bool> asBoolean() const;

    friend bool operator==(const DefaultsValue&, const DefaultsValue&) = default;
};

// A named settings store ("suite"), one SQLite file per suite in the XDG config
// folder. Every read goes to the file, so several processes see each other's
// writes and can compare-and-set. Registered defaults live only in memory and
// apart from stored values.
//
// A store always opens, and no failure of its file ends a caller. One whose
// file or folder refuses writes (a read-only volume, a full one, a file that
// is not one, a store another program holds) is read as it stands into
// memory, where changes last until the process ends; a damaged one (or one
// that is not this store's kind of file) is moved aside with its log under a
// name of its own, never removed, and begun anew (in memory when it cannot be
// moved). A failure to read or write the file later does the same as a
// refusal at the opening: the store goes on in memory with what it held. What
// the store met is told once through takeOpeningNotice(), and the listener
// set with setNoticeListener() hears of each notice as it comes.
class Defaults {
public:
    struct OpeningNotice {
        enum class Case {
            unsaved,         // read as it stands; nothing is saved
            setAside,        // damaged, moved to `setAsideFile`, begun anew
            damagedInPlace,  // damaged and not movable: standard settings, nothing saved
        };
        // Why the file cannot be used as usual, in the user's terms.
        enum class Cause {
            unknown,         // `errorCode` tells
            readOnlyVolume,
            volumeFull,
            noPermission,
            notAFile,        // a folder, a pipe, a device
            missingFolder,   // a link into a folder that does not exist
            linkLoop,
            ioError,
            heldByAnother,   // another program keeps it locked
            noHome,          // no home folder to keep settings in
            notAFolder,      // a folder on the way to it is none
            pathTooLong,     // longer than the store can open
            replaced,        // replaced or removed under the running program
        };
        Case condition = Case::unsaved;
        std::filesystem::path file;
        std::filesystem::path setAsideFile;
        // The system's own words, for the log.
        std::string reason;
        Cause cause = Cause::unknown;
        // The system's error number (or the store's code) behind `cause`.
        int errorCode = 0;
        // The file itself is the cause, not its folder or volume.
        bool fileIsTheCause = false;
        // Nothing could be read: the standard settings apply.
        bool readNothing = false;
        // The folder at fault when it is one on the way to the store's own
        // (HOME or the XDG folder not to be entered, no folder, a link into
        // nothing), and nothing could be read.
        std::filesystem::path unreachable;
        // Met once the store was open, at a read or write of the running
        // program, instead of at its opening.
        bool later = false;
        friend bool operator==(const OpeningNotice&, const OpeningNotice&) = default;
    };
    // Thrown for what must outlive the process while changes are not saved.
    class Unsaved : public std::runtime_error {
    public:
        explicit Unsaved(OpeningNotice notice);
        const OpeningNotice& notice() const { return notice_; }

    private:
        OpeningNotice notice_;
    };
    // Added to a damaged store's file name, with the time it was moved aside.
    static constexpr std::string_view damagedSuffix = ".damaged-";

    static constexpr std::string_view standardSuiteName = "de.morvane.Tarvello";
    // The largest stored value that is read, as its stored text (data takes two
    // characters a byte): far above any value the program writes, and small
    // enough that decoding it costs a fraction of a second. A larger value is
    // never decoded: it is set aside.
    static constexpr std::size_t storedValueSizeLimit = std::size_t{16} << 20;
    // A value set aside moves to its key with this added.
    static constexpr std::string_view setAsideSuffix = ".unreadable";

    // The standard store of the application.
    static std::shared_ptr<Defaults> standard();
    // A named store; the same object for the same name within a process.
    // Throws std::runtime_error when the name is unusable or the file cannot be opened.
    static std::shared_ptr<Defaults> suite(const std::string& name);
    // Removes every stored value of a suite (its file), as "remove persistent domain".
    static void removeSuite(const std::string& name);
    // The folder holding the suite files ($XDG_CONFIG_HOME/Tarvello/defaults).
    // Throws std::runtime_error when there is no home folder.
    static std::filesystem::path storageDirectory();

    ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    const std::string& suiteName() const { return name_; }

    // What the opening (or a later failure of the file) met, when the store is
    // not its file read and written as usual; once.
    std::optional<OpeningNotice> takeOpeningNotice();
    // Why changes are not saved, when they are not.
    std::optional<std::string> unsavedReason() const;
    // For what must outlive the process: throws Unsaved, naming the file and
    // why, when changes are not saved.
    void requireSaving() const;
    // Called, from whichever thread met it, with the suite's name once a store
    // has a notice to take. It may not call into that store: it hands the
    // telling on (to the main thread).
    using NoticeListener = std::function<void(const std::string& suiteName)>;
    static void setNoticeListener(NoticeListener listener);

    // The stored value, else the registered default, else nothing.
    std::optional<DefaultsValue> object(std::string_view key) const;
    // Only what is stored, without registered defaults.
    std::optional<DefaultsValue> storedObject(std::string_view key) const;
    void set(std::string_view key, const DefaultsValue& value);
    void remove(std::string_view key);

    // Typed reads as the platform's defaults answer them: a missing value or one
    // of another type gives false / 0 / 0.0 / nothing. Numbers and Booleans convert
    // among themselves, and "YES"/"true"/"1" strings read as true.
    bool boolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<DefaultsData> data(std::string_view key) const;
    std::optional<DefaultsArray> array(std::string_view key) const;
    std::optional<DefaultsDictionary> dictionary(std::string_view key) const;

    void registerDefaults(const DefaultsDictionary& values);

    // Reads, changes and writes one key inside one write transaction, so that no
    // other process writes between. Returning nothing removes the key.
    void update(std::string_view key,
                const std::function<std::optional<DefaultsValue>(const std::optional<DefaultsValue>&)>& change);
    // Writes `newValue` only when the stored value equals `expected`.
    bool compareAndSet(std::string_view key, const std::optional<DefaultsValue>& expected,
                       const std::optional<DefaultsValue>& newValue);

    // Every stored key and value.
    DefaultsDictionary storedValues() const;

    // Whether a value is stored under `key`, without reading it.
    bool hasStoredValue(std::string_view key) const;
    // Moves the stored value of `key` to `key` + `setAsideSuffix` as it is,
    // replacing what was there, and remembers the key for `takeSetAsideKeys`.
    // Reading a value above `storedValueSizeLimit` does the same (a key that
    // already ends in the suffix is only left unread). The key is removed, so
    // the next start does not meet it again. Throws std::runtime_error when the
    // file refuses the move: the value then stays whole under its key.
    void setAside(std::string_view key);
    // The keys this object set aside since they were last taken: all of them,
    // or those among `keys`.
    std::vector<std::string> takeSetAsideKeys();
    std::vector<std::string> takeSetAsideKeys(const std::vector<std::string_view>& keys);
    // Removes every value that was set aside, but those under `kept`.
    void removeSetAsideValues(const std::vector<std::string_view>& kept = {});

    // Called after a change of `key` made through this process; the returned
    // token keeps the observation alive.
    using Observer = std::function<void(const std::string& key)>;
    std::shared_ptr<void> observe(Observer observer);

private:
    Defaults(std::string name, std::filesystem::path file, std::error_code folderError);
    void notify(const std::string& key);
    template <typename F> auto run(F&& body) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
};

// The localization key that names a cause to the user.
const char* defaultsCauseKey(Defaults::OpeningNotice::Cause cause);
// The cause of a notice in the user's language.
std::string defaultsCauseText(const Defaults::OpeningNotice& notice);
// Why a file or folder cannot be used, from the system's error, in the user's
// language.
std::string storeCauseText(int posixError, bool folderExpected);
// Where a notice sends the user: the folder on the way at fault, else the file
// when it is the cause, else its folder.
std::filesystem::path defaultsNoticePlace(const Defaults::OpeningNotice& notice);

// JSON form of a value with its type, as stored in the suite files.
std::string encodeDefaultsValue(const DefaultsValue& value);
std::optional<DefaultsValue> decodeDefaultsValue(std::string_view text);

}  // namespace tarvello
