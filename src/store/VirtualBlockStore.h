// Counts wrong PINs of virtual tokens per certificate serial in virtual_block.db: three wrong
// PINs block a token for 15 minutes, and the third block is permanent. The bank is told of each
// block and of its end.
#pragma once

#include "store/SQLiteDatabase.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvo
{

// The lock as the agent tells it beyond the lockout's own texts below: in the PIN dialog, the
// virtual-token screens and the pages' answers. Keys of the translation table ("%@": the minutes
// left); told apart from a token's PUK lock and from the pause of request PINs.
namespace virtualLockText
{
inline constexpr std::string_view forMinutes
    = "The virtual token's PIN is locked after 3 wrong PINs. Try again in %@ min.";
inline constexpr std::string_view forGood
    = "The virtual token's PIN is locked for good after too many wrong PINs. Contact your bank.";
} // namespace virtualLockText

struct VirtualBlockInfo {
    int wrongAttempts = 0;
    bool isBlocked = false;
    int remainingMinutes = 0;
    bool isPermanent = false;

    bool operator==(const VirtualBlockInfo&) const = default;
};

class VirtualBlockStore
{
public:
    static constexpr int maxAttempts = 3;
    static constexpr int blockMinutes = 15;
    static constexpr int maxCycles = 3;

    static constexpr std::string_view createStatement = "CREATE TABLE IF NOT EXISTS block (\n"
                                                        "  cert_sn TEXT PRIMARY KEY,\n"
                                                        "  wrong_attempts INTEGER DEFAULT 0,\n"
                                                        "  blocked_until TEXT,\n"
                                                        "  block_count INTEGER DEFAULT 0,\n"
                                                        "  permanently_blocked INTEGER DEFAULT 0,\n"
                                                        "  server_blocked INTEGER DEFAULT 0\n"
                                                        ");";

    using Now = std::function<std::chrono::system_clock::time_point()>;
    // Tells the bank of a serial's new state: "temporary_block", "revoke" or "unblocked".
    using StatusReporter = std::function<void(const std::string& certSN, const std::string& action)>;

    // virtual_block.db in the application-support folder.
    static std::filesystem::path defaultFile();

    VirtualBlockStore(std::filesystem::path file, StatusReporter reporter, Now now = std::chrono::system_clock::now);

    bool isOpen() const { return db_.isOpen(); }
    const SQLiteDatabase& database() const { return db_; }

    // The answer given when the database cannot be used: blocked, so that a broken store never
    // lets PINs be guessed without limit.
    static VirtualBlockInfo unavailable();

    // Reads the record and ends a temporary block whose time has passed.
    VirtualBlockInfo info(const std::string& certSN);
    // Counts a wrong PIN; the third begins a block, which is reported once it is stored.
    VirtualBlockInfo registerWrongPin(const std::string& certSN);
    // After a right PIN: clears the count and the ladder (not a permanent block) and reports the
    // end of a block the bank was told of.
    void resetAttempts(const std::string& certSN);
    // Deletes the record; the only end of a permanent block.
    void clearBlock(const std::string& certSN);

    // One PIN attempt, judged with the serial's record held: a blocked token is answered without
    // calling `pinMatches`; a wrong PIN is counted, a right one resets the ladder. Concurrent
    // attempts on a serial therefore never slip past the count.
    struct Judgement {
        enum class Kind { blocked, wrongPIN, accepted };
        Kind kind = Kind::blocked;
        VirtualBlockInfo info;
    };
    Judgement judge(const std::string& certSN, const std::function<bool()>& pinMatches);

    static std::string blockedMessage(const VirtualBlockInfo& info);
    static std::string wrongPinMessage(const VirtualBlockInfo& info);
    // The lock of a blocked token in English with its minutes (virtualLockText), as the pages hear it.
    static std::string lockedText(const VirtualBlockInfo& info);

    // "2024-05-01T10:15:00Z"; parsing also takes a numeric offset in place of "Z".
    static std::string formatTime(std::chrono::system_clock::time_point time);
    static std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

private:
    struct Outcome {
        VirtualBlockInfo info;
        std::string report; // action to send once the lock is released; empty for none
    };
    VirtualBlockInfo infoLocked(const std::string& certSN);
    Outcome registerLocked(const std::string& certSN);
    std::string resetLocked(const std::string& certSN);
    void report(const std::string& certSN, const std::string& action);

    SQLiteDatabase db_;
    StatusReporter reporter_;
    Now now_;
};

} // namespace orvo
