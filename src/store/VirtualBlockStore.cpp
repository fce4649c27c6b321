/*
 * Keeps, for each certificate serial, a count of wrong PINs and a ladder of blocks in the SQLite
 * table block. Reaching maxAttempts wrong PINs sets a temporary block of blockMinutes; when a
 * further block would reach maxCycles, the certificate is blocked for good. Public methods take
 * the database's recursive mutex and call the Locked helpers, so judge can read the state, test
 * the PIN and update it under one lock. The reporter runs only after the lock is released, and
 * only for an action whose row change was stored. Block ends are kept as ISO text and parsed back
 * here, and a database failure always answers as blocked.
 */
#include "store/VirtualBlockStore.h"

#include "core/Log.h"
#include "core/Models.h"
#include "core/Paths.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sqlite3.h>

namespace orvo
{

namespace
{

// Reads exactly `digits` decimal digits at `at`, with no sign; reading "07" at offset 5 with two
// digits gives 7.
bool readNumber(std::string_view text, std::size_t at, std::size_t digits, int& value)
{
    if (at + digits > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::filesystem::path VirtualBlockStore::defaultFile()
{
    return Paths::applicationSupport() / "virtual_block.db";
}

VirtualBlockStore::VirtualBlockStore(std::filesystem::path file, StatusReporter reporter, Now now)
    : db_(std::move(file), createStatement, "VirtualBlockStore")
    , reporter_(std::move(reporter))
    , now_(std::move(now))
{
}

VirtualBlockInfo VirtualBlockStore::unavailable()
{
    // A store that cannot be read reports a temporary block, so a failure never lets PINs be tried
    // freely.
    return { 0, true, blockMinutes, false };
}

std::string VirtualBlockStore::formatTime(std::chrono::system_clock::time_point time)
{
    return isoString(time);
}

std::optional<std::chrono::system_clock::time_point> VirtualBlockStore::parseTime(std::string_view text)
{
    // yyyy-MM-ddTHH:mm:ss then Z or ±HH:MM
    int year, month, day, hour, minute, second;
    // Fields sit at fixed positions; at least 20 characters leaves at least one character for the
    // zone, and fractional seconds fail the zone check below.
    if (text.size() < 20 || !readNumber(text, 0, 4, year) || text[4] != '-' || !readNumber(text, 5, 2, month)
        || text[7] != '-' || !readNumber(text, 8, 2, day) || text[10] != 'T' || !readNumber(text, 11, 2, hour)
        || text[13] != ':' || !readNumber(text, 14, 2, minute) || text[16] != ':' || !readNumber(text, 17, 2, second))
        return std::nullopt;
    int offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int offsetHour, offsetMinute;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readNumber(zone, 1, 2, offsetHour)
            || zone[3] != ':' || !readNumber(zone, 4, 2, offsetMinute) || offsetHour > 23 || offsetMinute > 59)
            return std::nullopt;
        // "+03:00" gives 10800 seconds; subtracting it from the wall time turns 12:00+03:00 into
        // 09:00 UTC.
        offsetSeconds = (zone[0] == '+' ? 1 : -1) * (offsetHour * 3600 + offsetMinute * 60);
    }
    // A second of 60 allows a leap second; timegm folds it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm normalises out-of-range fields, so a 31st in a 30-day month rolls over to the 1st;
    // the changed tm_mday reveals it.
    const std::time_t seconds = timegm(&fields);
    if (fields.tm_mday != day) // 31 February and the like
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds - offsetSeconds);
}

VirtualBlockInfo VirtualBlockStore::info(const std::string& certSN)
{
    // An empty serial gets the default info.
    if (certSN.empty())
        return {};
    std::lock_guard lock(db_.mutex());
    return infoLocked(certSN);
}

VirtualBlockInfo VirtualBlockStore::infoLocked(const std::string& certSN)
{
    if (!db_.isOpen())
        return unavailable();
    int wrongAttempts = 0;
    std::optional<std::string> blockedUntil;
    {
        SQLiteStatement select(
            db_, "SELECT wrong_attempts, blocked_until, permanently_blocked FROM block WHERE cert_sn = ?;");
        if (!select.prepared())
            return unavailable();
        select.bindText(1, certSN);
        const int rc = select.step();
        // No row means no wrong PIN has been counted for this serial.
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return unavailable();
        wrongAttempts = int(select.int64(0));
        // A permanent block is reported with zero remaining minutes, before any end time is looked
        // at.
        if (select.int64(2) == 1)
            return { wrongAttempts, true, 0, true };
        blockedUntil = select.optionalText(1);
    }
    // A missing, empty or unparseable end counts as not blocked and keeps the attempt count.
    if (!blockedUntil || blockedUntil->empty())
        return { wrongAttempts, false, 0, false };
    const auto end = parseTime(*blockedUntil);
    if (!end)
        return { wrongAttempts, false, 0, false };
    const auto now = now_();
    if (*end > now) {
        const double seconds = std::chrono::duration<double>(*end - now).count();
        // Rounds up to whole minutes, at least 1: 61 seconds left gives 2, 10 seconds gives 1.
        return { wrongAttempts, true, std::max(1, int(std::ceil(seconds / 60.0))), false };
    }
    // The block is over; block_count and server_blocked stay, so the ladder remembers it and the
    // bank is told of its end at the next right PIN.
    SQLiteStatement expire(db_, "UPDATE block SET wrong_attempts = 0, blocked_until = NULL WHERE cert_sn = ?;");
    expire.bindText(1, certSN);
    expire.step();
    return {};
}

VirtualBlockInfo VirtualBlockStore::registerWrongPin(const std::string& certSN)
{
    if (certSN.empty())
        return {};
    Outcome outcome;
    {
        std::lock_guard lock(db_.mutex());
        outcome = registerLocked(certSN);
    }
    // The reporter runs after the lock is released.
    report(certSN, outcome.report);
    return outcome.info;
}

VirtualBlockStore::Outcome VirtualBlockStore::registerLocked(const std::string& certSN)
{
    {
        // The upsert creates the row with 1 on the first wrong PIN and otherwise adds one inside
        // SQLite.
        SQLiteStatement count(db_,
            "INSERT INTO block (cert_sn, wrong_attempts) VALUES (?, 1)\n"
            "ON CONFLICT(cert_sn) DO UPDATE SET wrong_attempts = wrong_attempts + 1;");
        if (!count.prepared())
            return { unavailable(), {} };
        count.bindText(1, certSN);
        if (count.step() != SQLITE_DONE)
            return { unavailable(), {} }; // a wrong PIN that cannot be counted must not be retried freely
    }
    int attempts = 0;
    std::int64_t blockCount = 0;
    {
        SQLiteStatement select(db_, "SELECT wrong_attempts, block_count FROM block WHERE cert_sn = ?;");
        if (!select.prepared())
            return { unavailable(), {} };
        select.bindText(1, certSN);
        if (select.step() != SQLITE_ROW)
            return { unavailable(), {} };
        attempts = int(select.int64(0));
        blockCount = select.int64(1);
    }
    // Below the limit the PIN is only counted; the count lets wrongPinMessage show the attempts
    // left.
    if (attempts < maxAttempts)
        return { { attempts, false, 0, false }, {} };

    const std::int64_t newBlock = blockCount + 1;
    // A block whose new count would reach maxCycles is permanent: the first maxCycles - 1
    // exhaustions give temporary blocks, and the next one revokes.
    if (blockCount < maxCycles - 1) {
        const std::string end = formatTime(now_() + std::chrono::minutes(blockMinutes));
        SQLiteStatement block(db_,
            "UPDATE block SET blocked_until = ?, block_count = ?, wrong_attempts = 0,\n"
            "  server_blocked = 1 WHERE cert_sn = ?;");
        block.bindText(1, end);
        block.bindInt(2, std::int32_t(newBlock));
        block.bindText(3, certSN);
        const bool stored = block.prepared() && block.step() == SQLITE_DONE;
        // The bank hears of a block only once it is stored here.
        return { { 0, true, blockMinutes, false }, stored ? "temporary_block" : "" };
    }
    SQLiteStatement block(db_,
        "UPDATE block SET permanently_blocked = 1, blocked_until = NULL,\n"
        "  block_count = ?, wrong_attempts = 0, server_blocked = 1 WHERE cert_sn = ?;");
    block.bindInt(1, std::int32_t(newBlock));
    block.bindText(2, certSN);
    const bool stored = block.prepared() && block.step() == SQLITE_DONE;
    // blocked_until is cleared because infoLocked checks permanently_blocked first and needs no
    // end.
    return { { 0, true, 0, true }, stored ? "revoke" : "" };
}

void VirtualBlockStore::resetAttempts(const std::string& certSN)
{
    if (certSN.empty())
        return;
    std::string action;
    {
        std::lock_guard lock(db_.mutex());
        action = resetLocked(certSN);
    }
    report(certSN, action);
}

std::string VirtualBlockStore::resetLocked(const std::string& certSN)
{
    // If the select cannot be prepared or fails, the reset below still runs, with owed left false.
    bool owed = false;
    {
        SQLiteStatement select(db_,
            "SELECT server_blocked, permanently_blocked, wrong_attempts, blocked_until, block_count FROM block"
            " WHERE cert_sn = ?;");
        select.bindText(1, certSN);
        if (select.prepared()) {
            const int rc = select.step();
            // Nothing to reset: a signature with the right PIN need not wait for a disk write.
            if (rc == SQLITE_DONE)
                return {};
            if (rc == SQLITE_ROW) {
                // A permanent block stays, and the bank must not hear that it ended.
                if (select.int64(1) == 1)
                    return {};
                owed = select.int64(0) == 1;
                // A clean row, with nothing owed, no attempts, no end and no past blocks, needs no
                // write.
                if (!owed && select.int64(2) == 0 && select.isNull(3) && select.int64(4) == 0)
                    return {};
            }
        }
    }
    // The reset also clears block_count, so a right PIN starts the ladder over.
    SQLiteStatement reset(db_,
        "UPDATE block SET wrong_attempts = 0, blocked_until = NULL, block_count = 0,\n"
        "  server_blocked = 0 WHERE cert_sn = ?;");
    reset.bindText(1, certSN);
    const bool stored = reset.prepared() && reset.step() == SQLITE_DONE;
    // If the update is not stored, server_blocked stays 1 and the next right PIN reports again.
    return owed && stored ? "unblocked" : "";
}

void VirtualBlockStore::clearBlock(const std::string& certSN)
{
    if (certSN.empty())
        return;
    std::lock_guard lock(db_.mutex());
    // Deletes the whole row, permanent block and owed report included, and reports nothing.
    SQLiteStatement remove(db_, "DELETE FROM block WHERE cert_sn = ?;");
    remove.bindText(1, certSN);
    remove.step();
}

VirtualBlockStore::Judgement VirtualBlockStore::judge(
    const std::string& certSN, const std::function<bool()>& pinMatches)
{
    // Unlike info, an empty serial here answers as blocked, and pinMatches is never called.
    if (certSN.empty())
        return { Judgement::Kind::blocked, unavailable() };
    Judgement judgement;
    std::string action;
    {
        std::lock_guard lock(db_.mutex());
        // Reading, testing the PIN and updating under one lock keeps two concurrent checks from
        // counting from the same state; the mutex is recursive, so pinMatches may use this store
        // again on the same thread.
        const VirtualBlockInfo current = infoLocked(certSN);
        // While blocked, the PIN is not tested and no attempt is counted.
        if (current.isBlocked)
            return { Judgement::Kind::blocked, current };
        if (pinMatches()) {
            action = resetLocked(certSN);
            judgement = { Judgement::Kind::accepted, {} };
        } else {
            Outcome outcome = registerLocked(certSN);
            action = std::move(outcome.report);
            judgement = { Judgement::Kind::wrongPIN, outcome.info };
        }
    }
    report(certSN, action);
    return judgement;
}

void VirtualBlockStore::report(const std::string& certSN, const std::string& action)
{
    // Nothing is sent when no action is owed or no reporter was given.
    if (action.empty() || !reporter_)
        return;
    reporter_(certSN, action);
}

std::string VirtualBlockStore::blockedMessage(const VirtualBlockInfo& info)
{
    if (info.isPermanent)
        return "Виртуальный токен заблокирован. Доступ закрыт, обратитесь в банк.";
    return "Виртуальный токен заблокирован. Осталось " + std::to_string(info.remainingMinutes) + " мин";
}

std::string VirtualBlockStore::lockedText(const VirtualBlockInfo& info)
{
    static_assert(maxAttempts == 3, "virtualLockText names the wrong PINs that lock");
    if (info.isPermanent)
        return std::string(virtualLockText::forGood);
    std::string text(virtualLockText::forMinutes);
    // Fills the first "%@" with the remaining minutes, at least 1.
    text.replace(text.find("%@"), 2, std::to_string(std::max(1, info.remainingMinutes)));
    return text;
}

std::string VirtualBlockStore::wrongPinMessage(const VirtualBlockInfo& info)
{
    if (info.isBlocked)
        return blockedMessage(info);
    // One wrong PIN counted with maxAttempts 3 shows 2 attempts left.
    return "Неверный PIN. Осталось попыток: " + std::to_string(maxAttempts - info.wrongAttempts)
        + ". После исчерпания попыток токен будет заблокирован на " + std::to_string(blockMinutes) + " минут.";
}

} // namespace orvo
