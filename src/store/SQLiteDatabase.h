// One SQLite file of the virtual-token stores: opened once, its table created, and statements
// run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvo
{

class SQLiteStatement;

class SQLiteDatabase
{
public:
    // Opens (creating, 0600) the file and runs `createStatement`. A file that is not a database
    // is renamed aside (never overwritten) and a new one is made in its place. `name` prefixes
    // the log lines ("VirtualTokenStore").
    SQLiteDatabase(std::filesystem::path file, std::string_view createStatement, std::string name);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    const std::filesystem::path& file() const { return file_; }
    // Where an unreadable file was moved at opening, if one was.
    const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }

    // SQLite's message for the connection, or "no db" without one.
    std::string errorText() const;
    int changes() const;
    std::int64_t lastInsertRowID() const;

    // Statements never interleave: every caller waits for its answer, so holding this lock gives
    // the order a serial queue would.
    std::recursive_mutex& mutex() { return mutex_; }

private:
    friend class SQLiteStatement;
    bool open();
    bool runCreate(std::string_view createStatement);
    void close();
    void moveAside();

    std::filesystem::path file_;
    std::string name_;
    sqlite3* db_ = nullptr;
    std::optional<std::filesystem::path> movedAside_;
    std::recursive_mutex mutex_;
};

// A prepared statement, finalised with the object.
class SQLiteStatement
{
public:
    // Without a connection the statement is simply not prepared.
    SQLiteStatement(SQLiteDatabase& db, std::string_view sql);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }

    // Parameters count from 1; texts and blobs are copied by SQLite.
    void bindText(int index, std::string_view text);
    void bindBlob(int index, const std::vector<std::uint8_t>& bytes);
    void bindInt(int index, std::int64_t value);
    void bindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    bool isNull(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    std::int64_t int64(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace orvo
