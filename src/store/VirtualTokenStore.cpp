/*
 * Wraps the request table with one SQLiteDatabase, taking its mutex for every statement. Each
 * write creates a RevisionStep, so the shared static revision rises when that write returns,
 * whatever its outcome. Inserts seal the private key through the installation key source. Every
 * row read goes through query, which opens the stored keys with the cached sealer and seals stale
 * ones again.
 */
#include "store/VirtualTokenStore.h"

#include "core/Log.h"
#include "core/Paths.h"

#include <sqlite3.h>

namespace orvo
{

namespace
{

// Placeholders 1 to 7 are bank, filename, cn, uzinn, csr, date and privkey. user_id is fixed at 1,
// status at 0 (pending) and mode at 'manual', and the certificate columns and pin stay NULL until
// bindCert fills them.
constexpr std::string_view insertStatement
    = "INSERT INTO request (user_id, bank, filename, cn, uzinn, csr, cert, cert_sn,\n"
      "                     cert_thumb, pin, status, mode, date, privkey)\n"
      "VALUES (1, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, 0, 'manual', ?, ?);";

} // namespace

std::filesystem::path VirtualTokenStore::defaultFile()
{
    return Paths::applicationSupport() / "request.db";
}

VirtualTokenStore::VirtualTokenStore(std::filesystem::path file, std::shared_ptr<InstallationKeySource> keys)
    : keys_(std::move(keys))
    , db_(std::move(file), createStatement, "VirtualTokenStore")
{
}

VirtualTokenStore::VirtualTokenStore(std::filesystem::path file, SecretSealer sealer)
    : VirtualTokenStore(std::move(file), InstallationKeySource::fixed(sealer))
{
}

std::optional<std::int64_t> VirtualTokenStore::insertPending(std::string_view container, std::string_view cn,
    std::string_view uzinn, std::string_view csr, const std::vector<std::uint8_t>& privKey, std::string_view date,
    std::string_view bank)
{
    std::vector<std::uint8_t> stored;
    // An empty key is stored as an empty blob. Sealing runs before the mutex is taken, so the
    // database is not held while it works.
    if (!privKey.empty()) {
        const std::string sealed
            = keys_->sealer().seal(std::string_view(reinterpret_cast<const char*>(privKey.data()), privKey.size()));
        stored.assign(sealed.begin(), sealed.end());
    }
    std::lock_guard lock(db_.mutex());
    // Declared after the lock, so it is destroyed first: the revision steps while the mutex is
    // still held, on the failure returns as well as on success.
    const RevisionStep written;
    SQLiteStatement statement(db_, insertStatement);
    if (!statement.prepared()) {
        Log::debug("❌ insertPending prepare: " + db_.errorText());
        return std::nullopt;
    }
    statement.bindText(1, bank);
    statement.bindText(2, container);
    statement.bindText(3, cn);
    statement.bindText(4, uzinn);
    statement.bindText(5, csr);
    statement.bindText(6, date);
    statement.bindBlob(7, stored);
    if (statement.step() != SQLITE_DONE) {
        Log::debug("❌ insertPending step: " + db_.errorText());
        return std::nullopt;
    }
    // Read while the same lock is held, so no other write through this store can move the last row
    // id in between.
    return db_.lastInsertRowID();
}

bool VirtualTokenStore::runWrite(
    std::string_view operation, std::string_view sql, const std::vector<std::string_view>& texts)
{
    std::lock_guard lock(db_.mutex());
    const RevisionStep written;
    SQLiteStatement statement(db_, sql);
    if (!statement.prepared()) {
        Log::debug("❌ " + std::string(operation) + " prepare: " + db_.errorText());
        return false;
    }
    // Texts are bound to placeholders 1 to n in list order, so each caller lists them in the order
    // of the SQL's question marks; bindCert, for example, puts the container last for its WHERE
    // clause.
    for (std::size_t i = 0; i < texts.size(); ++i)
        statement.bindText(int(i) + 1, texts[i]);
    if (statement.step() != SQLITE_DONE) {
        Log::debug("❌ " + std::string(operation) + " step: " + db_.errorText());
        return false;
    }
    // A statement that ran but matched no row gives false, the same as a failure.
    return db_.changes() > 0;
}

bool VirtualTokenStore::bindCert(std::string_view container, std::string_view certB64, std::string_view certSN,
    std::string_view certThumb, std::string_view pinVerifier)
{
    // Matches by filename, so every row of the container is set active (status 1) with the same
    // certificate and verifier.
    return runWrite("bindCert",
        "UPDATE request SET cert = ?, cert_sn = ?, cert_thumb = ?, pin = ?, status = 1\nWHERE filename = ?;",
        { certB64, certSN, certThumb, pinVerifier, container });
}

bool VirtualTokenStore::updatePIN(std::string_view certSN, std::string_view newPinVerifier)
{
    return runWrite("updatePIN", "UPDATE request SET pin = ? WHERE cert_sn = ?;", { newPinVerifier, certSN });
}

bool VirtualTokenStore::deleteByCertSN(std::string_view certSN)
{
    return runWrite("deleteByCertSN", "DELETE FROM request WHERE cert_sn = ?;", { certSN });
}

bool VirtualTokenStore::deleteContainerRows(std::string_view sql, std::string_view container, int* removed)
{
    std::lock_guard lock(db_.mutex());
    const RevisionStep written;
    // Zeroed first, so a failed prepare or step leaves the count at 0.
    if (removed)
        *removed = 0;
    SQLiteStatement statement(db_, sql);
    if (!statement.prepared())
        return false;
    statement.bindText(1, container);
    if (statement.step() != SQLITE_DONE)
        return false;
    if (removed)
        *removed = db_.changes();
    return true;
}

bool VirtualTokenStore::deleteByContainer(std::string_view container, int* removed)
{
    return deleteContainerRows("DELETE FROM request WHERE filename = ?;", container, removed);
}

bool VirtualTokenStore::deletePendingByContainer(std::string_view container, int* removed)
{
    return deleteContainerRows(
        "DELETE FROM request WHERE filename = ? AND (cert_sn IS NULL OR cert_sn = '');", container, removed);
}

std::optional<VirtualTokenRecord> VirtualTokenStore::findByCertSN(std::string_view certSN)
{
    auto rows = query("SELECT * FROM request WHERE cert_sn = ? LIMIT 1;", certSN);
    // Without ORDER BY, which matching row LIMIT 1 keeps is left to SQLite when several share the
    // serial.
    return rows.empty() ? std::nullopt : std::optional(std::move(rows.front()));
}

std::optional<VirtualTokenRecord> VirtualTokenStore::findByCertThumb(std::string_view certThumb)
{
    auto rows = query("SELECT * FROM request WHERE cert_thumb = ? LIMIT 1;", certThumb);
    return rows.empty() ? std::nullopt : std::optional(std::move(rows.front()));
}

std::optional<VirtualTokenRecord> VirtualTokenStore::findByContainer(std::string_view container)
{
    auto rows = query("SELECT * FROM request WHERE filename = ? LIMIT 1;", container);
    return rows.empty() ? std::nullopt : std::optional(std::move(rows.front()));
}

bool VirtualTokenStore::exists(std::string_view sql, std::string_view first, std::string_view bank)
{
    // Checked before the lock is taken, so an empty value never reaches the database.
    if (first.empty())
        return false;
    std::lock_guard lock(db_.mutex());
    SQLiteStatement statement(db_, sql);
    if (!statement.prepared())
        return false;
    statement.bindText(1, first);
    statement.bindText(2, bank);
    // Only the first step is taken: SQLITE_ROW means a match exists, and any other result, an
    // error included, reads as none.
    return statement.step() == SQLITE_ROW;
}

bool VirtualTokenStore::existsForINN(std::string_view inn, std::string_view bank)
{
    return exists("SELECT 1 FROM request WHERE uzinn = ? AND bank = ? LIMIT 1;", inn, bank);
}

bool VirtualTokenStore::existsForCN(std::string_view cn, std::string_view bank)
{
    return exists("SELECT 1 FROM request WHERE cn = ? AND bank = ? LIMIT 1;", cn, bank);
}

std::vector<VirtualTokenRecord> VirtualTokenStore::all()
{
    return query("SELECT * FROM request ORDER BY id DESC;", std::nullopt);
}

std::vector<VirtualTokenRecord> VirtualTokenStore::allActive()
{
    return query("SELECT * FROM request WHERE status = 1 ORDER BY id DESC;", std::nullopt);
}

std::optional<std::vector<std::string>> VirtualTokenStore::boundThumbprints()
{
    // The rows of a file moved aside at opening still claim their files.
    if (!db_.isOpen() || db_.movedAside())
        return std::nullopt;
    std::vector<std::string> thumbprints;
    std::lock_guard lock(db_.mutex());
    SQLiteStatement statement(
        db_, "SELECT cert_thumb FROM request WHERE status = 1 AND cert_thumb IS NOT NULL AND cert_thumb <> '';");
    if (!statement.prepared()) {
        Log::debug("❌ boundThumbprints prepare: " + db_.errorText());
        return std::nullopt;
    }
    int step = SQLITE_ROW;
    // The loop stops at the first result other than a row; an error in the middle gives none
    // rather than a partial list.
    while ((step = statement.step()) == SQLITE_ROW)
        thumbprints.push_back(statement.text(0));
    if (step != SQLITE_DONE) {
        Log::debug("❌ boundThumbprints step: " + db_.errorText());
        return std::nullopt;
    }
    return thumbprints;
}

std::vector<VirtualTokenRecord> VirtualTokenStore::query(std::string_view sql, std::optional<std::string_view> bind)
{
    std::vector<VirtualTokenRecord> records;
    std::lock_guard lock(db_.mutex());
    SQLiteStatement statement(db_, sql);
    if (!statement.prepared()) {
        Log::debug("❌ query prepare: " + db_.errorText());
        return records;
    }
    if (bind)
        statement.bindText(1, *bind);
    // Rows whose key opened only with an older installation key, sealed again below.
    std::vector<std::pair<std::int64_t, std::string>> sealAgain;
    // Taken once before the loop; when it is absent, sealed keys are not opened and their rows are
    // flagged instead.
    const std::optional<SecretSealer> sealer = keys_->cached();
    // Columns by position; user_id (1) and mode (12) have no field.
    while (statement.step() == SQLITE_ROW) {
        VirtualTokenRecord record;
        record.id = statement.int64(0);
        record.bank = statement.text(2);
        record.container = statement.text(3);
        record.cn = statement.text(4);
        record.uzinn = statement.text(5);
        record.csr = statement.text(6);
        record.certB64 = statement.optionalText(7);
        record.certSN = statement.optionalText(8);
        record.certThumb = statement.optionalText(9);
        record.pinSHA1 = statement.optionalText(10);
        // The stored integer is narrowed through 32 bits before it becomes the status.
        record.status = int(std::int32_t(statement.int64(11)));
        record.date = statement.text(13);
        const auto stored = statement.blob(14);
        const std::string_view storedText(reinterpret_cast<const char*>(stored.data()), stored.size());
        // Three cases follow: a sealed value with no sealer at hand only sets the waiting flag;
        // any other non-empty value is opened; an empty blob leaves privKey empty with the flag
        // false.
        if (!stored.empty() && !sealer && SecretSealer::isSealed(storedText)) {
            record.privKeyWaitsForKey = true;
        } else if (!stored.empty()) {
            // Unsealed (legacy) values open without a key.
            const SecretSealer& opener = sealer ? *sealer : SecretSealer(SecretSealer::Key {});
            bool stale = false;
            const auto opened = opener.open(storedText, &stale);
            if (opened)
                record.privKey.assign(opened->begin(), opened->end());
            // A key that opened but is reported stale is sealed again under the current sealer and
            // queued, so that the rewrite waits until the select has finished stepping.
            if (opened && stale)
                sealAgain.emplace_back(record.id, sealer->seal(*opened));
            else if (!opened)
                Log::debug("❌ VirtualTokenStore: the private key of row " + std::to_string(record.id)
                    + " failed its integrity check");
        }
        records.push_back(std::move(record));
    }
    // Runs under the same lock as the read. There is no RevisionStep here, because the opened keys
    // do not change, only how they are sealed. A failed prepare stops the remaining rewrites, and
    // a failed step leaves the old value to be sealed again on a later read.
    for (const auto& [id, sealed] : sealAgain) {
        SQLiteStatement update(db_, "UPDATE request SET privkey = ? WHERE id = ?;");
        const std::vector<std::uint8_t> blob(sealed.begin(), sealed.end());
        if (!update.prepared())
            break;
        update.bindBlob(1, blob);
        update.bindInt(2, id);
        if (update.step() == SQLITE_DONE)
            Log::debug("🔑 VirtualTokenStore: the private key of row " + std::to_string(id)
                + " is sealed again under the installation key");
    }
    // The records already hold the opened keys, whether or not their rewrite succeeded.
    return records;
}

} // namespace orvo
