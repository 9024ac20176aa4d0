/*
 * Stores each record as one JSON file whose name carries the id and whether it is live or
 * cancelled, and reads it back only if format, size and digest all hold. Writing goes through a
 * pending file, a sync, an exclusive rename and a folder flush, so a live name appears only on
 * finished content. Cancelling renames the live file to its tombstone name, and removal unlinks
 * whichever of the two exists. Operations open the folder once and address files relative to that
 * descriptor. Reading goes from readRecord through RecordReader to the digest check, and callers
 * then compare the id with the one they expect.
 */
#include "Tarvello/Jobs/Recovery/JobRecoveryArchive.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Base64.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"

namespace tarvello {
namespace fs = std::filesystem;
using Case = JobRecoveryArchive::Failure::Case;
using Record = JobRecoveryArchive::Record;

namespace {

const char* failureKey(Case failureCase) {
    switch (failureCase) {
        case Case::invalidRecord: return "recovery.archive.error.invalidRecord";
        case Case::changedRecord: return "recovery.archive.error.changedRecord";
        case Case::unavailable: return "recovery.archive.error.unavailable";
    }
    return "recovery.archive.error.unavailable";
}

[[noreturn]] void fail(Case failureCase) { throw JobRecoveryArchive::Failure(failureCase); }

std::vector<std::uint8_t> sha256(std::string_view bytes) {
    Digest digest;
    digest.update(bytes);
    return digest.finish();
}

// Creates the folder and every missing parent with permissions 0700.
void createFolders(const fs::path& folder) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        // An existing component is accepted whatever its type; if the last one is not a folder,
        // the O_DIRECTORY open that follows in write rejects it.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "job recovery folder");
    }
}

// O_NOFOLLOW concerns only the last path component, so links higher up are still followed. Failure
// comes back as an invalid descriptor, because list reports it while the other callers throw.
UniqueFd openFolder(const fs::path& root) {
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True only for ENOENT. Any other error, such as a denied permission, gives false, so a folder
// that cannot be examined is not mistaken for an empty archive.
bool folderMissing(const fs::path& root) {
    struct stat st {};
    return ::lstat(root.c_str(), &st) != 0 && errno == ENOENT;
}

// The link itself is examined, so a dangling symbolic link counts as an existing name. Errors
// other than ENOENT throw, since reporting "absent" could let a caller go on wrongly.
bool nameExists(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    fail(Case::unavailable);
}

void flushFolder(int folder) {
    if (::fsync(folder) != 0) fail(Case::unavailable);
}

// Atomic, and fails when `to` exists; link and unlink where the file system has
// no such rename.
bool renameExclusive(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two errors mean the flag or the call is not supported, and only then is the link
    // tried; linkat also refuses an existing target. Every other failure returns false, which
    // callers report as changedRecord.
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
    ::unlinkat(folder, from.c_str(), 0);
    return true;
}

// A strict reader for the flat record object. Records reach 64 MiB, and a
// general JSON parser spends seconds on one that size; this one copies the
// long strings in runs. It still accepts any valid JSON form of the values
// (escapes, white space, key order, further keys of any kind).
class RecordReader {
public:
    explicit RecordReader(std::string_view text) : text_(text) {}

    Record read() {
        Record record;
        bool hasVersion = false, hasId = false, hasPayload = false, hasDigest = false;
        // The text views below may point into these stores when a string held escapes, so the
        // stores have to live until the values are decoded at the end.
        std::string payloadStore, digestStore, idStore;
        std::string_view payloadText, digestText, idText;
        space();
        expect('{');
        space();
        if (peek() != '}') {
            for (;;) {
                space();
                // A fresh store for each key, because string() appends to what the store already
                // holds.
                std::string keyStore;
                const std::string_view key = string(keyStore);
                space();
                expect(':');
                space();
                if (key == "version") {
                    record.version = integer();
                    hasVersion = true;
                } else if (key == "id") {
                    idText = string(idStore);
                    hasId = true;
                } else if (key == "payload") {
                    payloadText = string(payloadStore);
                    hasPayload = true;
                } else if (key == "sha256") {
                    digestText = string(digestStore);
                    hasDigest = true;
                } else if (key == "ownerProcess") {
                    if (literal("null"))
                        record.ownerProcess.reset();
                    else {
                        std::string ownerStore;
                        record.ownerProcess = std::string(string(ownerStore));
                    }
                } else {
                    skipValue(0);
                }
                space();
                // After a comma the loop demands another key, so a trailing comma as in
                // {"version":1,} fails at the closing brace.
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                break;
            }
        }
        expect('}');
        space();
        // Anything but white space after the closing brace rejects the record, as does a missing
        // key. ownerProcess may be absent, which reads the same as null.
        if (i_ != text_.size() || !hasVersion || !hasId || !hasPayload || !hasDigest) fail(Case::invalidRecord);
        if (!isUUIDString(idText)) fail(Case::invalidRecord);
        // A lower-case id in the text is accepted but returned in upper case, the form that file
        // names and callers' comparisons use.
        record.id = uppercaseUUIDText(idText);
        auto digest = base64Decode(digestText);
        if (!digest || !base64DecodeInto(payloadText, record.payload)) fail(Case::invalidRecord);
        record.sha256 = std::move(*digest);
        return record;
    }

private:
    [[noreturn]] static void bad() { fail(Case::invalidRecord); }
    // The end of the text reads as a NUL, which matches no JSON token, so the callers need no
    // separate end check. i_ stays at or below text_.size() throughout.
    char peek() const { return i_ < text_.size() ? text_[i_] : '\0'; }
    void expect(char c) {
        if (peek() != c) bad();
        ++i_;
    }
    void space() {
        while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) ++i_;
    }
    // Moves on only when the whole word matches, so several words can be tried in turn at one
    // position.
    bool literal(std::string_view word) {
        if (text_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    unsigned hex4() {
        if (i_ + 4 > text_.size()) bad();
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else bad();
        }
        return v;
    }
    // Expects a code point that is no surrogate and at most 0x10FFFF. For example 0x20AC takes the
    // three-byte branch and gives E2 82 AC.
    static void appendUTF8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    // One UTF-8 sequence starting at i_ (a lead byte >= 0x80); bad when malformed.
    void utf8Sequence() {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[k]); };
        const unsigned char lead = byte(i_);
        std::size_t length;
        unsigned cp;
        // Lead bytes C0 and C1 could only begin overlong forms and F5 and above would exceed
        // 0x10FFFF, so they are refused here with stray continuation bytes.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07;
        else bad();
        if (i_ + length > text_.size()) bad();
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i_ + k) & 0xC0) != 0x80) bad();
            cp = (cp << 6) | (byte(i_ + k) & 0x3F);
        }
        // Catches what the lead byte alone cannot show: E0 80 80 is an overlong zero, ED A0 80 is
        // the surrogate D800, and F4 90 80 80 is 0x110000, just past the limit.
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            bad();
        i_ += length;
    }
    // A string's value: a view into the text when it holds no escape, else built in `store`.
    std::string_view string(std::string& store) {
        expect('"');
        bool escaped = false;
        for (;;) {
            // Each turn takes the longest stretch without quote, backslash or control character,
            // so a long payload is handled as one run instead of character by character.
            const std::size_t run = i_;
            while (i_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c >= 0x80)
                    utf8Sequence();
                else
                    ++i_;
            }
            if (i_ >= text_.size()) bad();
            // With no escape so far the result is a view into the text without a copy. The
            // post-increment leaves the quote out of the length and steps past it.
            if (!escaped && text_[i_] == '"') return text_.substr(run, i_++ - run);
            // From the first escape on, everything is gathered in the store. For ab\/c the run
            // "ab" is appended, then "/", then the run "c" when the closing quote is met, and the
            // view covers "ab/c".
            store.append(text_.substr(run, i_ - run));
            escaped = true;
            const char c = text_[i_++];
            if (c == '"') return store;
            // What is left besides a quote and a backslash is a raw control character, which JSON
            // forbids inside strings.
            if (c != '\\') bad();
            if (i_ >= text_.size()) bad();
            switch (text_[i_++]) {
                case '"': store += '"'; break;
                case '\\': store += '\\'; break;
                case '/': store += '/'; break;
                case 'b': store += '\b'; break;
                case 'f': store += '\f'; break;
                case 'n': store += '\n'; break;
                case 'r': store += '\r'; break;
                case 't': store += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // A high surrogate must be followed at once by an escaped low one. D83D and
                    // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a low surrogate on its
                    // own is refused below.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!literal("\\u")) bad();
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) bad();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        bad();
                    }
                    appendUTF8(store, cp);
                    break;
                }
                default: bad();
            }
        }
    }
    // A JSON number; its text.
    std::string_view number() {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        // A leading zero ends the integer part, so 01 stops after the 0 and the caller then fails
        // on the 1.
        if (peek() == '0') {
            ++i_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++i_;
        } else {
            bad();
        }
        if (peek() == '.') {
            ++i_;
            if (!(peek() >= '0' && peek() <= '9')) bad();
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!(peek() >= '0' && peek() <= '9')) bad();
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        return text_.substr(start, i_ - start);
    }
    // A whole number, also when written as a real that holds one.
    std::int64_t integer() {
        const std::string text(number());
        try {
            // stoll reports a value outside the 64-bit range as out_of_range, a logic_error, which
            // the handler below turns into invalidRecord.
            if (text.find_first_of(".eE") == std::string::npos) return std::stoll(text);
            const double d = plainStod(text);
            // 1.0 and 10e-1 are taken as 1, while 1.5 is refused. The upper bound is exclusive
            // because 2^63 does not fit in int64_t and converting it would be undefined.
            if (std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) bad();
            return static_cast<std::int64_t>(d);
        } catch (const std::logic_error&) {
            bad();
        }
    }
    void skipValue(int depth) {
        // Every nested array or object adds a recursive call, so this limit bounds the stack. A
        // value at depth 512 is still read; one at 513 is refused.
        if (depth > 512) bad();
        space();
        const char c = peek();
        // Only a scratch buffer: skipped keys and strings are still checked for valid form, but
        // their text is dropped.
        std::string store;
        if (c == '"') {
            string(store);
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            space();
            if (peek() == close) {
                ++i_;
                return;
            }
            for (;;) {
                space();
                if (close == '}') {
                    string(store);
                    space();
                    expect(':');
                }
                skipValue(depth + 1);
                space();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect(close);
                return;
            }
        } else if (!(literal("true") || literal("false") || literal("null"))) {
            number();
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Record readRecord(int folder, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting when the name turns out to be a FIFO; the
    // regular-file check below then rejects it.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) fail(Case::unavailable);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
        static_cast<std::uint64_t>(before.st_size) > JobRecoveryArchive::maximumRecordBytes)
        fail(Case::invalidRecord);
    const auto size = static_cast<std::size_t>(before.st_size);
    // One byte more than the size shows a file that grew while it was read.
    std::unique_ptr<char[]> bytes(new char[size + 1]);
    std::size_t got = 0;
    while (got < size + 1) {
        const ssize_t n = ::read(fd.get(), bytes.get() + got, size + 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "job recovery record");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    struct stat after {};
    // The size, the byte count and both times must match the state before reading, so a file that
    // shrank, grew or was rewritten in place meanwhile is rejected rather than parsed.
    if (::fstat(fd.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || got != size || !sameTime(after.st_mtim, before.st_mtim) ||
        !sameTime(after.st_ctim, before.st_ctim))
        fail(Case::invalidRecord);
    Record record = RecordReader(std::string_view(bytes.get(), size)).read();
    // The digest covers the decoded payload alone. It says nothing about the id, which is why
    // every caller compares record.id with the id or name it asked for.
    if (record.version != 1 || record.sha256 != sha256(record.payload)) fail(Case::invalidRecord);
    return record;
}

// Finds the file standing for an id. A live file and a tombstone together leave it open whether
// the id is cancelled, so neither is chosen and the call fails.
std::optional<std::string> existingRecordName(int folder, const std::string& id) {
    const std::string live = JobRecoveryArchive::liveName(id), tombstone = JobRecoveryArchive::tombstoneName(id);
    const bool hasLive = nameExists(folder, live);
    const bool hasTombstone = nameExists(folder, tombstone);
    if (hasLive && hasTombstone) fail(Case::changedRecord);
    if (hasLive) return live;
    if (hasTombstone) return tombstone;
    return std::nullopt;
}

// The id of a record name in canonical form with the given suffix, else nothing.
std::optional<std::string> idOfName(const std::string& name, std::string_view suffix) {
    // The stem must already be upper case: a lower-case file name would not be found again through
    // liveName or tombstoneName on a case-sensitive file system.
    if (!name.ends_with(suffix)) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    if (!isUUIDString(stem) || uppercaseUUIDText(stem) != stem) return std::nullopt;
    return stem;
}

}  // namespace

JobRecoveryArchive::Failure::Failure(Case failureCase) : LocalizedError(failureKey(failureCase)), case_(failureCase) {}

namespace {

std::string encodeRecord(std::int64_t version, const std::string& id, std::string_view payload,
                         std::span<const std::uint8_t> digest, const std::optional<std::string>& ownerProcess) {
    // Built by hand: the payload's Base64 needs no escaping, and a general
    // encoder would scan tens of MiB of it character by character.
    const std::string owner = ownerProcess ? R"(,"ownerProcess":)" + nlohmann::json(*ownerProcess).dump() : "";
    std::string text;
    // Base64 turns 3 bytes into 4 characters, so a 3,000-byte payload takes 4,000. The added 160
    // covers the keys, the id, the digest and the padding, which avoids regrowing a very large
    // string.
    text.reserve(payload.size() / 3 * 4 + owner.size() + 160);
    // The id goes in without escaping, unlike ownerProcess, so it has to be plain UUID text.
    text += R"({"version":)" + std::to_string(version) + R"(,"id":")" + id + R"(","payload":")";
    appendBase64(text, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    text += R"(","sha256":")";
    appendBase64(text, digest);
    text += '"' + owner + '}';
    return text;
}

}  // namespace

// Uses the record's own version and digest as they are; only write computes a new digest.
std::string JobRecoveryArchive::encode(const Record& record) {
    return encodeRecord(record.version, record.id, record.payload, record.sha256, record.ownerProcess);
}

// The id must be in canonical upper case. The reader returns ids in that form, so a record written
// under another spelling would not compare equal to itself on a second write.
void JobRecoveryArchive::write(const std::string& id, std::string_view payload,
                               const std::optional<std::string>& ownerProcess) const {
    const std::string encoded = encodeRecord(1, id, payload, sha256(payload), ownerProcess);
    // The limit applies to the encoded text, the same size readRecord checks, and is tested before
    // the disk is touched. With Base64 growth the payload has to stay a little under 50,331,648
    // bytes.
    if (encoded.size() > maximumRecordBytes) fail(Case::invalidRecord);

    createFolders(root_);
    UniqueFd folder = openFolder(root_);
    if (!folder.valid()) fail(Case::unavailable);
    // A cancelled id cannot be written again while its tombstone exists, even with the same
    // payload.
    if (nameExists(folder.get(), tombstoneName(id))) fail(Case::changedRecord);
    const std::string live = liveName(id);
    std::optional<Record> existing;
    try {
        existing = readRecord(folder.get(), live);
    } catch (const std::exception&) {
        // Missing, damaged or unreadable: a damaged file keeps the name, and the
        // exclusive rename below then refuses to replace it.
    }
    if (existing) {
        if (existing->id != id || existing->payload != payload || existing->ownerProcess != ownerProcess)
            fail(Case::changedRecord);
        // An earlier call may have stopped between its rename and its flush, so the folder is
        // flushed here too before the record is reported as durable.
        flushFolder(folder.get());
        return;
    }

    // A name of its own for each attempt keeps concurrent writers apart, and list skips the
    // prefix, so a file left by an interrupted write is not taken for a record.
    const std::string pending = std::string(pendingPrefix) + makeUUIDString();
    UniqueFd file(::openat(folder.get(), pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) fail(Case::unavailable);
    RecoveryCrashPoint::reach("archive.write.created");
    try {
        writeAll(file.get(), encoded);
        RecoveryCrashPoint::reach("archive.write.written");
        // The content has to reach the disk before the rename; otherwise a crash could leave the
        // live name on an incomplete file.
        syncFile(file.get());
    } catch (...) {
        file.reset();
        ::unlinkat(folder.get(), pending.c_str(), 0);
        throw;
    }
    RecoveryCrashPoint::reach("archive.write.synced");
    // Settles the race that the earlier lookups cannot: if another process has taken the live name
    // since, or a damaged file holds it, the pending file is removed and that file stays.
    if (!renameExclusive(folder.get(), pending, live)) {
        file.reset();
        ::unlinkat(folder.get(), pending.c_str(), 0);
        fail(Case::changedRecord);
    }
    RecoveryCrashPoint::reach("archive.write.renamed");
    file.reset();
    // Makes the new name itself durable. If this throws, the record is already in place, and
    // repeating the same write takes the existing-record path and flushes again.
    flushFolder(folder.get());
}

JobRecoveryArchive::Listing JobRecoveryArchive::list() const {
    Listing listing;
    UniqueFd folder = openFolder(root_);
    if (!folder.valid()) {
        // A folder that does not exist yet is a complete, empty archive; one that exists but
        // cannot be opened gives an incomplete listing.
        listing.complete = folderMissing(root_);
        return listing;
    }
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // the original stays usable for reading the records.
    const int listed = ::dup(folder.get());
    DIR* directory = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!directory) {
        if (listed >= 0) ::close(listed);
        listing.complete = false;
        return listing;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // is cleared before every call.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            // Names gathered before the failure are dropped, so the result is empty and marked
            // incomplete.
            if (errno != 0) return Listing{{}, {}, {}, false};
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (name.starts_with(pendingPrefix)) continue;
        // A tombstone name ends with the live suffix as well, so the longer suffix is tested
        // first. Cutting only ".json" would leave a stem ending in ".cancelled", which is no UUID.
        const bool tombstone = name.ends_with(tombstoneSuffix);
        auto id = idOfName(name, tombstone ? tombstoneSuffix : liveSuffix);
        if (!id) {
            listing.complete = false;
            continue;
        }
        Record record;
        try {
            // A file that is damaged, or that another process removed or renamed after the names
            // were gathered, only makes the listing incomplete; the other records are still
            // returned.
            record = readRecord(folder.get(), name);
        } catch (const std::exception&) {
            listing.complete = false;
            continue;
        }
        if (record.id != *id) {
            listing.complete = false;
            continue;
        }
        // The same id can come up twice when both its live file and its tombstone exist. Both
        // records are kept, the id counts as cancelled, and the listing is marked incomplete.
        if (!seen.insert(*id).second) listing.complete = false;
        if (tombstone) listing.cancelled.insert(*id);
        listing.records.push_back(std::move(record));
        listing.names.push_back(name);
    }
    return listing;
}

bool JobRecoveryArchive::markCancelled(const std::string& id) const {
    if (folderMissing(root_)) return false;
    UniqueFd folder = openFolder(root_);
    if (!folder.valid()) fail(Case::unavailable);
    auto name = existingRecordName(folder.get(), id);
    if (!name) return false;
    // The content is checked before the rename, so a damaged record is not turned into a
    // tombstone: readRecord throws and the file keeps its name.
    if (readRecord(folder.get(), *name).id != id) fail(Case::changedRecord);
    if (*name != tombstoneName(id)) {
        if (!renameExclusive(folder.get(), *name, tombstoneName(id))) fail(Case::changedRecord);
        RecoveryCrashPoint::reach("archive.markCancelled.renamed");
    }
    // Reached also when the tombstone was already there, since the call that made it may have
    // ended before its own flush.
    flushFolder(folder.get());
    return true;
}

// A missing folder or file counts as already removed, so a repeated call succeeds.
void JobRecoveryArchive::remove(const std::string& id, bool requireCancelled) const {
    if (folderMissing(root_)) return;
    UniqueFd folder = openFolder(root_);
    if (!folder.valid()) fail(Case::unavailable);
    auto name = existingRecordName(folder.get(), id);
    if (!name) return;
    if (requireCancelled && *name != tombstoneName(id)) fail(Case::changedRecord);
    // Reads and checks the whole file before unlinking, so a damaged record makes the call throw
    // and stays on disk. setAside can move such a file, because it does not read the content.
    if (readRecord(folder.get(), *name).id != id) fail(Case::changedRecord);
    if (::unlinkat(folder.get(), name->c_str(), 0) != 0) fail(Case::changedRecord);
    RecoveryCrashPoint::reach("archive.remove.unlinked");
    if (::fsync(folder.get()) != 0) fail(Case::changedRecord);
}

// Takes a file name rather than an id, so entries whose name or content list could not accept can
// be moved as well.
std::optional<std::string> JobRecoveryArchive::setAside(const std::string& name) const {
    UniqueFd folder = openFolder(root_);
    if (!folder.valid()) fail(Case::unavailable);
    if (!nameExists(folder.get(), name)) return std::nullopt;
    const fs::path aside = quarantineFolder();
    if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) fail(Case::unavailable);
    UniqueFd target = openFolder(aside);
    if (!target.valid()) fail(Case::unavailable);
    // Never over an earlier record kept aside under the same name.
    std::string kept = name;
    while (nameExists(target.get(), kept)) kept = makeUUIDString() + "-" + name;
    if (::renameat2(folder.get(), name.c_str(), target.get(), kept.c_str(), RENAME_NOREPLACE) != 0) {
        // The file was there at the check above but has gone since, which is reported like a file
        // that was missing from the start.
        if (errno == ENOENT) return std::nullopt;
        if ((errno != EINVAL && errno != ENOSYS) || ::linkat(folder.get(), name.c_str(), target.get(), kept.c_str(), 0) != 0)
            fail(Case::unavailable);
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    // The receiving folder is flushed first, so the new name is forced to disk before the removal
    // of the old one.
    flushFolder(target.get());
    flushFolder(folder.get());
    // Differs from the given name when that was taken: the result is then a new UUID, a hyphen and
    // the original name.
    return kept;
}

}  // namespace tarvello
