// request.db: the exact table, rows written and read by position, sealed private keys, and the
// failure paths (no connection, an unreadable file).
#include "store/VirtualTokenStore.h"

#include "store/SecretSealer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace orvo
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Every fixture gets a sealer with the same fixed 32-byte key, so the store and any second store
// in one test agree on what sealed data means.
SecretSealer testSealer()
{
    std::array<unsigned char, 32> key {};
    key.fill(0x5A);
    return SecretSealer(key);
}

// Raw access to the file, as another program (or an older version of this one) would have it.
class RawDB
{
public:
    // A connection of its own beside the store's, so a test sees what is really on the file rather
    // than what the store reports.
    explicit RawDB(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
    ~RawDB() { sqlite3_close(db_); }
    void exec(const std::string& sql)
    {
        // ASSERT_EQ in a void member ends only this call on failure and marks the test failed; the
        // SQL is printed with the failure.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // Returns the first column of the first row, read as a blob so that binary and sealed values
    // come through whole, embedded zero bytes included; "<no row>" when the query gives no row and
    // "<null>" for an SQL NULL.
    std::string text(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        std::string out = "<no row>";
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
            // The blob pointer is null for a zero-length value, hence the fallback to an empty
            // string with length zero.
            out = sqlite3_column_type(stmt, 0) == SQLITE_NULL
                ? "<null>"
                : std::string(data ? data : "", sqlite3_column_bytes(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class VirtualTokenStoreTest : public ::testing::Test
{
protected:
    std::filesystem::path file() const { return dir_ / "request.db"; }
    // Built on first use, so a test can first create, fill or spoil the file through RawDB or
    // dir_.write and have the store open what it left.
    VirtualTokenStore& store()
    {
        if (!store_)
            store_ = std::make_unique<VirtualTokenStore>(file(), sealer_);
        return *store_;
    }
    // Inserts a pending row whose texts come from the container name: container "X" gives CN "CN
    // X" and CSR "CSRX", with the fixture's key and a fixed date. value() expects the insert to
    // have given an id.
    std::int64_t pending(const std::string& container, const std::string& inn = "123456789",
        const std::string& bank = "https://kms.bank.example/")
    {
        return store()
            .insertPending(container, "CN " + container, inn, "CSR" + container, key_, "2024-05-01 10:00:00", bank)
            .value();
    }

    // Declared before store_, so members are destroyed in reverse order: the store closes its
    // database before the folder holding it is removed.
    test::TempDir dir_ { "orvo-vtstore" };
    SecretSealer sealer_ = testSealer();
    // 32 distinct bytes, so the test of the sealed form can search the stored blob for the plain
    // key.
    Bytes key_ = Bytes { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
        27, 28, 29, 30, 31, 32 };
    std::unique_ptr<VirtualTokenStore> store_;
};

TEST_F(VirtualTokenStoreTest, CreatesTheTableWithTheExactStatementInAPrivateFile)
{
    ASSERT_TRUE(store().isOpen());
    RawDB raw(file());
    // The comparison rebuilds the statement: it puts IF NOT EXISTS back after CREATE TABLE, which
    // the stored text lacks, and drops the final character of createStatement; all else must match
    // byte for byte.
    const std::string created = raw.text("SELECT sql FROM sqlite_master WHERE name = 'request';");
    // SQLite keeps the statement's text from "CREATE TABLE" on.
    EXPECT_EQ("CREATE TABLE IF NOT EXISTS " + created.substr(std::string("CREATE TABLE ").size()),
        std::string(VirtualTokenStore::createStatement).substr(0, VirtualTokenStore::createStatement.size() - 1));
    struct stat info {
    };
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VirtualTokenStoreTest, OpensAFileMadeWithTheSameSchemaAndReadsItsPlainKeys)
{
    {
        // The inner scope closes this connection before the store opens the file.
        RawDB raw(file());
        raw.exec(std::string(VirtualTokenStore::createStatement));
        // The key is a plain five-byte blob, not sealed, and bank is NULL; the record below
        // expects them back as bytes 1 to 5 and an empty bank.
        raw.exec(
            "INSERT INTO request (user_id, bank, filename, cn, uzinn, csr, cert, cert_sn, cert_thumb, pin, status,"
            " mode, date, privkey) VALUES (1, NULL, 'OldContainer0001', 'Old CN', '111', 'Q1NS', 'Q0VSVA==', '0A1B',"
            " 'AB12', '"
            + std::string(40, 'a') + "', 1, 'manual', '2023-01-01 09:00:00', x'0102030405');");
    }
    const auto row = store().findByContainer("OldContainer0001");
    ASSERT_TRUE(row);
    // The id is taken from the row, as the raw insert chose it; user_id and mode have no field in
    // the record.
    VirtualTokenRecord expected { row->id, "", "OldContainer0001", "Old CN", "111", "Q1NS", "Q0VSVA==", "0A1B", "AB12",
        std::string(40, 'a'), 1, "2023-01-01 09:00:00", Bytes { 1, 2, 3, 4, 5 } };
    EXPECT_EQ(*row, expected);
}

TEST_F(VirtualTokenStoreTest, APendingRowReadsBackWithItsKeySealedOnDisk)
{
    const auto id = pending("Cont000000000001");
    const auto row = store().findByContainer("Cont000000000001");
    ASSERT_TRUE(row);
    // A pending row reads with cert, serial, thumb and PIN as empty optionals and status 0.
    EXPECT_EQ(*row,
        (VirtualTokenRecord { id, "https://kms.bank.example/", "Cont000000000001", "CN Cont000000000001", "123456789",
            "CSRCont000000000001", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, "2024-05-01 10:00:00",
            key_ }));

    RawDB raw(file());
    // The store writes user_id 1 and mode 'manual' itself, though the record carries neither.
    EXPECT_EQ(raw.text("SELECT user_id || '/' || mode FROM request;"), "1/manual");
    const std::string stored = raw.text("SELECT privkey FROM request;");
    EXPECT_TRUE(SecretSealer::isSealed(stored));
    EXPECT_EQ(stored.find(std::string(key_.begin(), key_.end())), std::string::npos);
}

TEST_F(VirtualTokenStoreTest, AnAlteredSealedKeyReadsAsEmpty)
{
    pending("Cont000000000001");
    {
        RawDB raw(file());
        std::string stored = raw.text("SELECT privkey FROM request;");
        // One character near the end of the sealed text is swapped between A and B, keeping its
        // length and sealed form while changing its content.
        stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
        // CAST keeps the altered value stored as a blob rather than as text.
        raw.exec("UPDATE request SET privkey = CAST('" + stored + "' AS BLOB);");
    }
    // The capture starts after the tampering, so only the read's messages are checked.
    test::LogCapture log;
    // The row is still found; only its key comes back empty.
    EXPECT_TRUE(store().findByContainer("Cont000000000001")->privKey.empty());
    EXPECT_TRUE(log.mentions("❌ VirtualTokenStore: the private key of row"));
}

// The cases run in order on one database, each seeing what the earlier ones left: the serial 01AB
// exists only once the second case has bound it to both Shared rows.
TEST_F(VirtualTokenStoreTest, WritesAnswerWhetherRowsChanged)
{
    pending("Shared0000000001");
    pending("Shared0000000001");
    pending("Single0000000001", "");

    struct Case {
        const char* what;
        std::function<bool(VirtualTokenStore&)> run;
        bool expected;
        const char* check; // SQL answering one text after the operation
        const char* after;
    };
    // Trace from three pending rows: binding Shared marks both its rows, so status 1 counts 2; the
    // PIN follows the serial on both. deleteByCertSN answers false when nothing matched, while
    // deleteByContainer and deletePendingByContainer answer true with no change (3 rows stay,
    // since both Shared rows are bound). Deleting serial 01AB leaves 1, and removing the pending
    // Single row leaves 0.
    const Case cases[] = {
        { "bindCert for an unknown container", [](auto& s) { return s.bindCert("Nobody", "C", "SN", "T", "P"); }, false,
            "SELECT count(*) FROM request WHERE status = 1;", "0" },
        { "bindCert for a shared container",
            [](auto& s) { return s.bindCert("Shared0000000001", "C", "01AB", "T", "P"); }, true,
            "SELECT count(*) FROM request WHERE status = 1 AND cert_sn = '01AB';", "2" },
        { "updatePIN of a serial two rows share", [](auto& s) { return s.updatePIN("01AB", "NEW"); }, true,
            "SELECT count(*) FROM request WHERE pin = 'NEW';", "2" },
        { "updatePIN of an unknown serial", [](auto& s) { return s.updatePIN("FFFF", "X"); }, false,
            "SELECT count(*) FROM request WHERE pin = 'X';", "0" },
        { "deleteByCertSN of an unknown serial", [](auto& s) { return s.deleteByCertSN("FFFF"); }, false,
            "SELECT count(*) FROM request;", "3" },
        { "deleteByContainer of an unknown container", [](auto& s) { return s.deleteByContainer("Nobody"); }, true,
            "SELECT count(*) FROM request;", "3" },
        { "deletePendingByContainer spares bound rows",
            [](auto& s) { return s.deletePendingByContainer("Shared0000000001"); }, true,
            "SELECT count(*) FROM request;", "3" },
        { "deleteByCertSN of a serial two rows share", [](auto& s) { return s.deleteByCertSN("01AB"); }, true,
            "SELECT count(*) FROM request;", "1" },
        { "deletePendingByContainer of a pending row",
            [](auto& s) { return s.deletePendingByContainer("Single0000000001"); }, true,
            "SELECT count(*) FROM request;", "0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(store()), c.expected);
        // A new raw connection per case reads the file as the store left it after that write.
        EXPECT_EQ(RawDB(file()).text(c.check), c.after);
    }
}

TEST_F(VirtualTokenStoreTest, DeleteByContainerCountsTheRowsItRemoved)
{
    pending("Shared0000000001");
    pending("Shared0000000001");
    // Starts at -1 so that writing 0 for no match is seen.
    int removed = -1;
    EXPECT_TRUE(store().deleteByContainer("Nobody", &removed));
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(store().deleteByContainer("Shared0000000001", &removed));
    EXPECT_EQ(removed, 2);
}

TEST_F(VirtualTokenStoreTest, FindersListsAndExistenceChecks)
{
    // Row a has an empty INN, used by the check that an empty INN never counts as existing.
    const auto a = pending("AAAAAAAAAAAAAAAA", "");
    const auto b = pending("BBBBBBBBBBBBBBBB", "300", "https://one.example/");
    const auto c = pending("CCCCCCCCCCCCCCCC", "400");
    // Only B gets a certificate, so it is the only active row.
    store().bindCert("BBBBBBBBBBBBBBBB", "Q0VSVA==", "0B", "THUMBB", "P");

    std::vector<std::int64_t> ids;
    for (const auto& row : store().all())
        ids.push_back(row.id);
    // all() lists the rows in reverse order of insertion.
    EXPECT_EQ(ids, (std::vector<std::int64_t> { c, b, a }));
    ASSERT_EQ(store().allActive().size(), 1u);
    EXPECT_EQ(store().allActive().front().id, b);

    EXPECT_EQ(store().findByCertSN("0B")->id, b);
    EXPECT_EQ(store().findByCertThumb("THUMBB")->id, b);
    // The thumb lookup is case-sensitive.
    EXPECT_FALSE(store().findByCertThumb("thumbb"));
    EXPECT_FALSE(store().findByContainer("DDDDDDDDDDDDDDDD"));

    // An empty INN answers false even though row a has one with this bank.
    EXPECT_FALSE(store().existsForINN("", "https://kms.bank.example/")); // a row with an empty INN exists
    EXPECT_TRUE(store().existsForINN("300", "https://one.example/"));
    // INN and bank must both match.
    EXPECT_FALSE(store().existsForINN("300", "https://kms.bank.example/"));
    EXPECT_TRUE(store().existsForCN("CN CCCCCCCCCCCCCCCC", "https://kms.bank.example/"));
    EXPECT_FALSE(store().existsForCN("", "https://kms.bank.example/"));
}

TEST_F(VirtualTokenStoreTest, NullTextsAndAnEmptyKeyReadAsEmpty)
{
    // An empty key and short texts, to see how empty and NULL values read back.
    store().insertPending("EEEEEEEEEEEEEEEE", "CN", "1", "CSR", {}, "d", "b");
    // NULLs written behind the store, where its own inserts always give values.
    RawDB(file()).exec("UPDATE request SET bank = NULL, status = NULL;");
    // The empty key is stored as a zero-length blob, not as NULL.
    EXPECT_EQ(RawDB(file()).text("SELECT typeof(privkey) || length(privkey) FROM request;"), "blob0");
    const auto row = store().findByContainer("EEEEEEEEEEEEEEEE");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->bank, "");
    // A NULL status reads as 0, a NULL bank as "".
    EXPECT_EQ(row->status, 0);
    EXPECT_TRUE(row->privKey.empty());
}

TEST_F(VirtualTokenStoreTest, AFileThatIsNotADatabaseIsMovedAsideAndKept)
{
    // 4096 bytes of one repeated value, which SQLite cannot open as a database.
    const Bytes garbage(4096, 0x42);
    dir_.write("request.db", garbage);
    test::LogCapture log;
    ASSERT_TRUE(store().isOpen());
    // The store moved the unreadable file aside under another name in the same folder, its bytes
    // untouched, and made a new database at the original path.
    const auto aside = store().database().movedAside();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), dir_.path());
    EXPECT_EQ(dir_.read(aside->filename().string()), garbage);
    EXPECT_TRUE(log.mentions("❌ VirtualTokenStore: migrate failed: "));
    // The new file works.
    pending("FFFFFFFFFFFFFFFF");
    EXPECT_EQ(store().all().size(), 1u);
}

TEST_F(VirtualTokenStoreTest, WithoutAConnectionEveryOperationFailsNeutrally)
{
    // A one-byte file where the store's folder should be.
    dir_.write("blocker", { 1 });
    test::LogCapture log;
    // The parent "folder" is a file: nothing can be opened there.
    VirtualTokenStore broken(dir_ / "blocker" / "request.db", sealer_);
    EXPECT_FALSE(broken.isOpen());
    EXPECT_TRUE(log.mentions("❌ VirtualTokenStore: cannot open "));

    EXPECT_FALSE(broken.insertPending("C", "CN", "1", "CSR", key_, "d", "b"));
    EXPECT_FALSE(broken.bindCert("C", "x", "y", "z", "p"));
    EXPECT_FALSE(broken.updatePIN("y", "p"));
    EXPECT_FALSE(broken.deleteByCertSN("y"));
    EXPECT_FALSE(broken.deleteByContainer("C"));
    EXPECT_FALSE(broken.findByContainer("C"));
    EXPECT_FALSE(broken.existsForINN("1", "b"));
    EXPECT_TRUE(broken.all().empty());
    EXPECT_TRUE(log.contains("❌ insertPending prepare: no db"));
    EXPECT_TRUE(log.contains("❌ bindCert prepare: no db"));
    EXPECT_TRUE(log.contains("❌ updatePIN prepare: no db"));
    EXPECT_TRUE(log.contains("❌ deleteByCertSN prepare: no db"));
    // The failing reads report through a common query message; exactly two of them are expected.
    EXPECT_EQ(log.count("❌ query prepare: no db"), 2u);
}

} // namespace
} // namespace orvo
