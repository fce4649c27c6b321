// virtual_block.db: the wrong-PIN ladder on an injected clock, what the bank is told and when,
// the texts, and a store that cannot be used failing closed.
#include "store/VirtualBlockStore.h"

#include "support/TempDir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace orvo
{
namespace
{

using namespace std::chrono_literals;
using Reports = std::vector<std::pair<std::string, std::string>>;

// Reads the first column of the first row through its own SQLite connection, so tests see what is
// on disk regardless of the store; it returns "<no row>" when the query yields nothing and
// "<null>" for SQL NULL, keeping both apart from real text.
std::string rawText(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string out = "<no row>";
    // stmt stays null when the statement cannot be prepared, which also gives "<no row>";
    // sqlite3_finalize accepts a null statement.
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? "<null>"
                                                          : reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Runs SQL on a separate connection to seed rows, create the table or add triggers behind the
// store's back; an ASSERT_EQ failure returns from this helper, not from the calling test, and
// prints the SQL.
void rawExec(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// Each test gets its own temporary directory; store() opens the store lazily, reports from the
// store's callback are gathered under a mutex because the concurrent test calls it from many
// threads, and the store reads the atomic now_ through a lambda, so advance() moves its clock
// without sleeping.
class VirtualBlockStoreTest : public ::testing::Test
{
protected:
    std::filesystem::path file() const { return dir_ / "virtual_block.db"; }
    // Builds a store at any path with the fixture's callbacks; tests call it directly for a path
    // that cannot be opened.
    std::unique_ptr<VirtualBlockStore> open(const std::filesystem::path& path)
    {
        return std::make_unique<VirtualBlockStore>(
            path,
            [this](const std::string& sn, const std::string& action) {
                std::lock_guard lock(mutex_);
                reports_.emplace_back(sn, action);
            },
            [this] { return now_.load(); });
    }
    VirtualBlockStore& store()
    {
        // Resetting store_ and calling store() again reopens the same file, which is how a restart
        // is simulated.
        if (!store_)
            store_ = open(file());
        return *store_;
    }
    Reports takeReports()
    {
        std::lock_guard lock(mutex_);
        // std::exchange hands back what has been gathered and leaves the list empty, so each check
        // sees only the reports made since the previous take.
        return std::exchange(reports_, {});
    }
    void advance(std::chrono::seconds by) { now_ = now_.load() + by; }

    test::TempDir dir_ { "orvo-vblock" };
    // A fixed starting instant keeps every stored end time reproducible from one run to the next.
    std::atomic<std::chrono::system_clock::time_point> now_ { std::chrono::system_clock::from_time_t(1'700'000'000) };
    std::mutex mutex_;
    Reports reports_;
    std::unique_ptr<VirtualBlockStore> store_;
};

// The table made from createStatement must match the expected schema text exactly, and a row
// written with only some columns must read back with the declared defaults filled in.
TEST_F(VirtualBlockStoreTest, CreatesTheExactTableAndOpensAFileMadeWithIt)
{
    {
        rawExec(file(), std::string(VirtualBlockStore::createStatement));
        rawExec(file(),
            "INSERT INTO block (cert_sn, permanently_blocked, block_count, server_blocked) VALUES ('0A', 1, 3, 1);");
    }
    EXPECT_EQ(rawText(file(), "SELECT sql FROM sqlite_master WHERE name = 'block';"),
        "CREATE TABLE block (\n  cert_sn TEXT PRIMARY KEY,\n  wrong_attempts INTEGER DEFAULT 0,\n  blocked_until "
        "TEXT,\n"
        "  block_count INTEGER DEFAULT 0,\n  permanently_blocked INTEGER DEFAULT 0,\n  server_blocked INTEGER DEFAULT "
        "0\n)");
    // With permanently_blocked set, info reports blocked and permanent with 0 minutes, even though
    // block_count is 3 and wrong_attempts takes its default of 0.
    EXPECT_EQ(store().info("0A"), (VirtualBlockInfo { 0, true, 0, true }));
}

// One serial through the whole ladder: three runs of three wrong PINs separated by two blocks.
TEST_F(VirtualBlockStoreTest, TheLadderFromFirstWrongPINToPermanentBlock)
{
    // wrong registers a wrong PIN and returns its info, right resets attempts, info reads the
    // record, and wait advances the injected clock.
    enum class Step { wrong, right, info, wait };
    struct Case {
        Step step;
        std::chrono::seconds wait;
        VirtualBlockInfo expected;
        Reports reports;
        const char* row; // wrong_attempts/block_count/server_blocked/permanently_blocked afterwards
    };
    const std::string sn = "7F00A1";
    // The expected infos list attempts, blocked, minutes left and permanent. After maxAttempts
    // wrong PINs, the store starts a 15-minute block, zeroes wrong_attempts, raises block_count
    // and reports temporary_block; server_blocked, once set, stays 1 through the ladder. Waiting
    // 14 min 30 s leaves 30 s, shown as 1 minute; after 15 minutes in all the block is over. The
    // third block sets permanently_blocked and reports revoke instead.
    const Case cases[] = {
        { Step::wrong, 0s, { 1, false, 0, false }, {}, "1/0/0/0" },
        { Step::right, 0s, {}, {}, "0/0/0/0" }, // a right PIN starts again, owing the bank nothing
        { Step::wrong, 0s, { 1, false, 0, false }, {}, "1/0/0/0" },
        { Step::wrong, 0s, { 2, false, 0, false }, {}, "2/0/0/0" },
        { Step::wrong, 0s, { 0, true, 15, false }, { { sn, "temporary_block" } }, "0/1/1/0" },
        { Step::wait, 14min + 30s, {}, {}, "0/1/1/0" },
        { Step::info, 0s, { 0, true, 1, false }, {}, "0/1/1/0" }, // 30 s left: rounded up
        { Step::wait, 30s, {}, {}, "0/1/1/0" },
        { Step::info, 0s, {}, {}, "0/1/1/0" }, // over: cooling, the ladder remembers
        { Step::wrong, 0s, { 1, false, 0, false }, {}, "1/1/1/0" },
        { Step::wrong, 0s, { 2, false, 0, false }, {}, "2/1/1/0" },
        { Step::wrong, 0s, { 0, true, 15, false }, { { sn, "temporary_block" } }, "0/2/1/0" },
        { Step::info, 0s, { 0, true, 15, false }, {}, "0/2/1/0" },
        { Step::wait, 15min, {}, {}, "0/2/1/0" },
        { Step::wrong, 0s, { 1, false, 0, false }, {}, "1/2/1/0" },
        { Step::wrong, 0s, { 2, false, 0, false }, {}, "2/2/1/0" },
        { Step::wrong, 0s, { 0, true, 0, true }, { { sn, "revoke" } }, "0/3/1/1" },
        { Step::wait, 24h * 30, {}, {}, "0/3/1/1" },
        { Step::info, 0s, { 0, true, 0, true }, {}, "0/3/1/1" },
        { Step::right, 0s, {}, {}, "0/3/1/1" }, // a reset neither lifts a permanent block nor reports one
        { Step::info, 0s, { 0, true, 0, true }, {}, "0/3/1/1" },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Default-initialised, so the right and wait steps, which set nothing, are compared
        // against an empty VirtualBlockInfo.
        VirtualBlockInfo got;
        switch (c.step) {
        case Step::wrong:
            got = store().registerWrongPin(sn);
            break;
        case Step::right:
            store().resetAttempts(sn);
            break;
        case Step::info:
            got = store().info(sn);
            break;
        case Step::wait:
            advance(c.wait);
            break;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(takeReports(), c.reports);
        // The query joins the four counters with slashes, matching the layout of each case's row
        // text.
        EXPECT_EQ(
            rawText(file(),
                "SELECT wrong_attempts || '/' || block_count || '/' || server_blocked || '/' || permanently_blocked"
                " FROM block WHERE cert_sn = '"
                    + sn + "';"),
            c.row);
    }
    // Only deletion ends it, and the block outlives a restart until then.
    store_.reset();
    // A freshly opened store reads the permanent block back from the file.
    EXPECT_EQ(store().info(sn), (VirtualBlockInfo { 0, true, 0, true }));
    // clearBlock is what ends a permanent block: info then returns the empty record.
    store().clearBlock(sn);
    EXPECT_EQ(store().info(sn), VirtualBlockInfo {});
}

// Three wrong PINs start a reported block; 16 minutes later it has ended, and the first right PIN
// reports unblocked, while a second right PIN reports nothing more.
TEST_F(VirtualBlockStoreTest, TheEndOfAReportedBlockIsReportedOnceAtTheNextRightPIN)
{
    for (int i = 0; i < 3; ++i)
        store().registerWrongPin("01");
    advance(16min);
    // Discards the temporary_block report from the third wrong PIN, so the next check sees only
    // what the reset reports.
    takeReports();
    store().resetAttempts("01");
    EXPECT_EQ(takeReports(), (Reports { { "01", "unblocked" } }));
    store().resetAttempts("01");
    EXPECT_EQ(takeReports(), Reports {});
}

TEST_F(VirtualBlockStoreTest, EmptySerialsAndUnreadableEndTimes)
{
    // An empty serial creates no row and gives an empty record, as the row count below confirms.
    EXPECT_EQ(store().registerWrongPin(""), VirtualBlockInfo {});
    EXPECT_EQ(store().info(""), VirtualBlockInfo {});
    EXPECT_EQ(rawText(file(), "SELECT count(*) FROM block;"), "0");

    rawExec(
        file(), "INSERT INTO block (cert_sn, wrong_attempts, blocked_until, block_count) VALUES ('02', 2, 'soon', 1);");
    // An end time that cannot be parsed counts as not blocked; the stored attempts are kept, and
    // info leaves the unreadable text in place, as the next check shows.
    EXPECT_EQ(store().info("02"), (VirtualBlockInfo { 2, false, 0, false }));
    EXPECT_EQ(rawText(file(), "SELECT blocked_until FROM block WHERE cert_sn = '02';"), "soon");
    EXPECT_EQ(takeReports(), Reports {});
}

// The trigger aborts every update of blocked_until, so the third wrong PIN cannot store its block;
// the caller is still told of a 15-minute block, but the bank receives no temporary_block report.
TEST_F(VirtualBlockStoreTest, ABlockThatCannotBeStoredIsAnsweredButNotReported)
{
    store().registerWrongPin("03");
    store().registerWrongPin("03");
    // Created after the first two wrong PINs, so their updates succeed.
    rawExec(
        file(), "CREATE TRIGGER refuse BEFORE UPDATE OF blocked_until ON block BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(store().registerWrongPin("03"), (VirtualBlockInfo { 0, true, 15, false }));
    EXPECT_EQ(takeReports(), Reports {});
}

TEST_F(VirtualBlockStoreTest, AStoreThatCannotBeUsedFailsClosed)
{
    // A plain file named blocker makes the database path lie beneath a file, so the store cannot
    // be opened.
    dir_.write("blocker", { 1 });
    auto broken = open(dir_ / "blocker" / "virtual_block.db");
    ASSERT_FALSE(broken->isOpen());
    // A store that is not open answers unavailable() for every query, and that answer counts as
    // blocked, so a broken store refuses access rather than granting it.
    EXPECT_EQ(broken->info("04"), VirtualBlockStore::unavailable());
    EXPECT_TRUE(broken->info("04").isBlocked);
    EXPECT_TRUE(broken->registerWrongPin("04").isBlocked);
    bool asked = false;
    // The callback would set asked and accept the PIN; asked staying false shows that judge
    // refuses before running the check at all.
    const auto judgement = broken->judge("04", [&] { return asked = true; });
    EXPECT_EQ(judgement.kind, VirtualBlockStore::Judgement::Kind::blocked);
    EXPECT_FALSE(asked);
    EXPECT_EQ(takeReports(), Reports {});
}

TEST_F(VirtualBlockStoreTest, ConcurrentWrongPINsOnOneSerialStopAtTheBlock)
{
    // Twelve threads judge wrong PINs on one serial at once, with each check sleeping 2 ms.
    // Exactly maxAttempts checks may run and count as wrongPIN, and the rest are refused as
    // blocked without a check, so the decision to run a check and the recording of its result must
    // not interleave between threads.
    constexpr int attempts = 12;
    std::atomic<int> wrong { 0 }, blocked { 0 }, judged { 0 };
    VirtualBlockStore& shared = store();
    std::vector<std::thread> threads;
    for (int i = 0; i < attempts; ++i)
        threads.emplace_back([&] {
            const auto judgement = shared.judge("05", [&] {
                ++judged;
                std::this_thread::sleep_for(2ms); // a PIN check takes a while
                return false;
            });
            (judgement.kind == VirtualBlockStore::Judgement::Kind::wrongPIN ? wrong : blocked)++;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(judged.load(), VirtualBlockStore::maxAttempts);
    EXPECT_EQ(wrong.load(), VirtualBlockStore::maxAttempts);
    EXPECT_EQ(blocked.load(), attempts - VirtualBlockStore::maxAttempts);
    // Many threads reach the blocked state, yet the block is reported once.
    EXPECT_EQ(takeReports(), (Reports { { "05", "temporary_block" } }));
}

TEST_F(VirtualBlockStoreTest, JudgingARightPINResetsTheCount)
{
    store().registerWrongPin("06");
    // A passing check makes judge return accepted and clears the earlier wrong attempt, as
    // resetAttempts does.
    const auto judgement = store().judge("06", [] { return true; });
    EXPECT_EQ(judgement.kind, VirtualBlockStore::Judgement::Kind::accepted);
    EXPECT_EQ(store().info("06"), VirtualBlockInfo {});
}

// wrongPinMessage gives the attempts left, 1 attempt giving 2 and 2 giving 1, while the record is
// unblocked, and the blocked message once it is blocked; lockedText turns 0 minutes left into 1,
// and a permanent record gets its own text whatever its other values.
TEST(VirtualBlockTexts, MessagesFollowTheRecord)
{
    struct Case {
        VirtualBlockInfo info;
        std::string blocked;
        std::string wrong;
        std::string locked; // as the pages hear a blocked token
    };
    const std::string permanent = "Виртуальный токен заблокирован. Доступ закрыт, обратитесь в банк.";
    const std::string forGood
        = "The virtual token's PIN is locked for good after too many wrong PINs. Contact your bank.";
    const Case cases[] = {
        { { 1, false, 0, false }, "Виртуальный токен заблокирован. Осталось 0 мин",
            "Неверный PIN. Осталось попыток: 2. После исчерпания попыток токен будет заблокирован на 15 минут.", "" },
        { { 2, false, 0, false }, "Виртуальный токен заблокирован. Осталось 0 мин",
            "Неверный PIN. Осталось попыток: 1. После исчерпания попыток токен будет заблокирован на 15 минут.", "" },
        { { 0, true, 15, false }, "Виртуальный токен заблокирован. Осталось 15 мин",
            "Виртуальный токен заблокирован. Осталось 15 мин",
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min." },
        // A block that ends within the minute still says one.
        { { 0, true, 0, false }, "Виртуальный токен заблокирован. Осталось 0 мин",
            "Виртуальный токен заблокирован. Осталось 0 мин",
            "The virtual token's PIN is locked after 3 wrong PINs. Try again in 1 min." },
        { { 0, true, 0, true }, permanent, permanent, forGood },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        EXPECT_EQ(VirtualBlockStore::blockedMessage(c.info), c.blocked);
        EXPECT_EQ(VirtualBlockStore::wrongPinMessage(c.info), c.wrong);
        // lockedText is checked only for blocked records; the unblocked cases leave locked empty.
        if (c.info.isBlocked) {
            EXPECT_EQ(VirtualBlockStore::lockedText(c.info), c.locked);
        }
    }
}

TEST(VirtualBlockTimes, InternetDateTimes)
{
    const auto base = std::chrono::system_clock::from_time_t(1'700'000'000); // 2023-11-14T22:13:20Z
    // The 999 ms are dropped, not rounded up, and the result is written in UTC with a Z.
    EXPECT_EQ(VirtualBlockStore::formatTime(base + 999ms), "2023-11-14T22:13:20Z");
    struct Case {
        const char* text;
        std::optional<std::chrono::system_clock::time_point> expected;
    };
    // parseTime accepts Z or a ±hh:mm offset and maps each to the same instant; a space separator,
    // a missing zone, fractional seconds, an impossible date and an empty string all give nullopt.
    const Case cases[] = {
        { "2023-11-14T22:13:20Z", base },
        { "2023-11-15T03:13:20+05:00", base },
        { "2023-11-14T20:13:20-02:00", base },
        { "2023-11-14 22:13:20Z", std::nullopt },
        { "2023-11-14T22:13:20", std::nullopt },
        { "2023-11-14T22:13:20.5Z", std::nullopt },
        { "2023-02-31T00:00:00Z", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VirtualBlockStore::parseTime(c.text), c.expected);
    }
}

} // namespace
} // namespace orvo
