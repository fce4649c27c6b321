/*
 * Wraps one SQLite connection and the statements prepared on it. The constructor opens the file
 * and runs the create statement; if that fails because the file is not a database or is corrupt,
 * it renames the file aside and opens and creates once more. Statements reach the connection
 * handle through friendship, so when the connection could not be opened they stay unprepared and
 * step answers SQLITE_MISUSE. Callers keep statement sequences apart by holding the connection's
 * recursive mutex around them.
 */
#include "store/SQLiteDatabase.h"

#include "core/Log.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Local time as year, month, day, a dash, then hours, minutes and seconds, so aside names sort by
// time; two moves in the same second share this base and are told apart by the counter in
// moveAside.
std::string timestampForFileName()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Extended result codes, switched on in open, carry a subtype above the low byte; masking with
// 0xFF gives the primary code, so every extended variant of NOTADB or CORRUPT counts as
// unreadable.
bool isUnreadableFile(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

} // namespace

SQLiteDatabase::SQLiteDatabase(std::filesystem::path file, std::string_view createStatement, std::string name)
    : file_(std::move(file))
    , name_(std::move(name))
{
    std::lock_guard lock(mutex_);
    if (!open())
        return;
    if (runCreate(createStatement))
        return;
    // Any other failure leaves the file where it is; only an unreadable file is renamed.
    if (!isUnreadableFile(sqlite3_extended_errcode(db_)))
        return; // the handle stays open, as with any other failed migration
    // moveAside closes the handle first; if its rename fails, open reopens the same file and the
    // create statement fails a second time.
    moveAside();
    if (open())
        runCreate(createStatement);
}

SQLiteDatabase::~SQLiteDatabase()
{
    close();
}

bool SQLiteDatabase::open()
{
    std::error_code ignored;
    // Errors are ignored here: a folder that cannot be made shows up as a failed open below, which
    // is logged.
    std::filesystem::create_directories(file_.parent_path(), ignored);
    // SQLite would create the file with the umask's mode; the stores hold secrets.
    if (const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle carrying the message, and that handle must be
        // closed; sqlite3_close accepts a null one.
        const std::string error = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        Log::debug("❌ " + name_ + ": cannot open " + file_.string() + ": " + error);
        return false;
    }
    db_ = handle;
    // Extended codes let isUnreadableFile see the subtype; the busy timeout makes a statement wait
    // up to five seconds for another connection's lock before answering SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

bool SQLiteDatabase::runCreate(std::string_view createStatement)
{
    char* message = nullptr;
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy; it runs every semicolon-separated statement in turn.
    const int rc = sqlite3_exec(db_, std::string(createStatement).c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return true;
    Log::debug("❌ " + name_ + ": migrate failed: " + (message ? std::string(message) : errorText()));
    sqlite3_free(message);
    return false;
}

void SQLiteDatabase::close()
{
    // sqlite3_close_v2 defers the real close until statements still alive are finalised.
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SQLiteDatabase::moveAside()
{
    close();
    const std::string base = file_.string() + ".unreadable-" + timestampForFileName();
    std::filesystem::path target = base;
    // The counter starts at 2, so the first clash becomes "<base>-2".
    for (int n = 2; std::filesystem::exists(target); ++n)
        target = base + "-" + std::to_string(n);
    std::error_code error;
    std::filesystem::rename(file_, target, error);
    if (error) {
        Log::debug("❌ " + name_ + ": cannot move the unreadable " + file_.string() + " aside: " + error.message());
        return;
    }
    // Set only after a successful rename.
    movedAside_ = target;
    AppLogger::shared().warning(
        name_ + ": " + file_.string() + " is not a readable database; moved aside to " + target.string());
}

std::string SQLiteDatabase::errorText() const
{
    return db_ ? sqlite3_errmsg(db_) : "no db";
}

int SQLiteDatabase::changes() const
{
    return db_ ? sqlite3_changes(db_) : 0;
}

std::int64_t SQLiteDatabase::lastInsertRowID() const
{
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

SQLiteStatement::SQLiteStatement(SQLiteDatabase& db, std::string_view sql)
{
    // Empty or comment-only SQL prepares successfully with a null statement, so prepared() is
    // false in that case as well; finalising a null statement does nothing.
    if (db.db_ && sqlite3_prepare_v2(db.db_, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SQLiteStatement::~SQLiteStatement()
{
    sqlite3_finalize(stmt_);
}

void SQLiteStatement::bindText(int index, std::string_view text)
{
    // A null data pointer would bind NULL; an empty text stays an empty text.
    sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", int(text.size()), SQLITE_TRANSIENT);
}

void SQLiteStatement::bindBlob(int index, const std::vector<std::uint8_t>& bytes)
{
    // Binding a null data pointer would store NULL, and an empty vector may have one, so a
    // zero-length blob is bound explicitly to keep empty distinct from NULL.
    if (bytes.empty())
        sqlite3_bind_zeroblob(stmt_, index, 0);
    else
        sqlite3_bind_blob(stmt_, index, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
}

void SQLiteStatement::bindInt(int index, std::int64_t value)
{
    sqlite3_bind_int64(stmt_, index, value);
}

void SQLiteStatement::bindNull(int index)
{
    sqlite3_bind_null(stmt_, index);
}

int SQLiteStatement::step()
{
    // The mask reduces extended codes to primary ones, so callers compare against SQLITE_ROW,
    // SQLITE_DONE and primary error codes.
    return stmt_ ? sqlite3_step(stmt_) & 0xFF : SQLITE_MISUSE;
}

bool SQLiteStatement::isNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SQLiteStatement::text(int column) const
{
    return optionalText(column).value_or(std::string {});
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const
{
    const auto* data = sqlite3_column_text(stmt_, column);
    // A null pointer means SQL NULL, or a failed conversion; text() turns both into an empty
    // string.
    if (!data)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), std::size_t(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> SQLiteStatement::blob(int column) const
{
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // A zero-length blob comes back as a null pointer, so empty and NULL both give an empty
    // vector.
    if (!data || size <= 0)
        return {};
    return { data, data + size };
}

std::int64_t SQLiteStatement::int64(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

} // namespace orvo
