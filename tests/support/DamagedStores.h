#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <sqlite3.h>

namespace tarvello::testing {

// Ways a settings store's file is found damaged, each made from the bytes of a
// whole store of several pages: what a full disk or a lost write leaves, a
// stray file under its name, an SQLite file of another program's or another
// SQLite's making.
struct StoreDamage {
    const char* what;
    std::function<std::string(const std::string& whole)> make;
};

// The bytes of an SQLite file `sql` makes.
inline std::string sqliteFileOf(const std::string& sql) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tarvello-store-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(file);
    return bytes;
}

// A store of the right table whose key index names the one key otherwise
// than its row does: a check that reads the pages alone finds nothing, and a
// look-up by the key finds nothing either.
inline std::string sqliteFileWithStrayIndex() {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tarvello-index-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                 "INSERT INTO kv VALUES('processing.audioFormat', '{\"s\":\"wav\"}');",
                 nullptr, nullptr, nullptr);
    long long page = 0, pageSize = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'kv'", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) pageSize = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(file);
    // The key's last letter, in the index's page alone.
    const std::size_t begin = std::size_t((page - 1) * pageSize);
    const std::size_t at = page > 0 ? bytes.find("processing.audioFormat", begin) : std::string::npos;
    if (at == std::string::npos || at >= begin + std::size_t(pageSize)) return {};
    bytes[at + std::string_view("processing.audioFormat").size() - 1] = 'u';
    return bytes;
}

// The whole store with one byte of its header changed.
inline std::string withHeaderByte(std::string whole, std::size_t at, char value) {
    if (whole.size() > at) whole[at] = value;
    return whole;
}

inline const std::vector<StoreDamage>& storeDamages() {
    static const std::vector<StoreDamage> damages{
        {"cut to its first 4 KiB", [](const std::string& whole) { return whole.substr(0, 4096); }},
        {"random bytes",
         [](const std::string&) {
             std::mt19937 random(7);
             std::string bytes(8192, '\0');
             for (auto& byte : bytes) byte = static_cast<char>(random());
             return bytes;
         }},
        {"a bare header", [](const std::string& whole) { return whole.substr(0, 100); }},
        {"the magic alone", [](const std::string&) { return std::string("SQLite format 3", 16); }},
        // Files SQLite opens that are not this store's.
        {"a table of other columns",
         [](const std::string&) {
             return sqliteFileOf("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT, origin TEXT);"
                                 "INSERT INTO kv VALUES('processing.audioFormat', '{\"s\":\"wav\"}', 'x');");
         }},
        {"a table without its key",
         [](const std::string&) {
             return sqliteFileOf("CREATE TABLE kv(key TEXT NOT NULL, value TEXT NOT NULL);"
                                 "INSERT INTO kv VALUES('processing.audioFormat', '{\"s\":\"wav\"}');");
         }},
        {"a table of other names",
         [](const std::string&) { return sqliteFileOf("CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT);"); }},
        {"a table whose key is an integer",
         [](const std::string&) {
             return sqliteFileOf("CREATE TABLE kv(key INTEGER PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                                 "INSERT INTO kv VALUES(1, '{\"s\":\"wav\"}');");
         }},
        {"a table whose key, declared apart, is the row's number",
         [](const std::string&) {
             return sqliteFileOf("CREATE TABLE kv(key INTEGER NOT NULL, value TEXT NOT NULL, PRIMARY KEY(key DESC));"
                                 "INSERT INTO kv VALUES(1, '{\"s\":\"wav\"}');");
         }},
        {"a key index that disagrees with its table", [](const std::string&) { return sqliteFileWithStrayIndex(); }},
        {"a view under the table's name",
         [](const std::string&) { return sqliteFileOf("CREATE VIEW kv AS SELECT 'a' AS key, 'b' AS value;"); }},
        // Headers of formats this SQLite does not know.
        {"a schema format SQLite does not know", [](const std::string& whole) { return withHeaderByte(whole, 47, 9); }},
        {"a later write version", [](const std::string& whole) { return withHeaderByte(whole, 18, 3); }},
        {"a later read version", [](const std::string& whole) { return withHeaderByte(whole, 19, 3); }},
    };
    return damages;
}

}  // namespace tarvello::testing
