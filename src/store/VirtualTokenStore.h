// The virtual tokens: one row of table `request` in request.db per token, pending
// until its issued certificate is bound.
#pragma once

#include "store/InstallationKeySource.h"
#include "store/SQLiteDatabase.h"
#include "store/SecretSealer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

struct VirtualTokenRecord {
    std::int64_t id = 0;
    std::string bank;
    std::string container; // column `filename`
    std::string cn;
    std::string uzinn;
    std::string csr; // Base64 of the request's DER
    std::optional<std::string> certB64;
    std::optional<std::string> certSN;
    std::optional<std::string> certThumb;
    std::optional<std::string> pinSHA1; // the PIN verifier (column `pin`)
    int status = 0; // 0 pending, 1 active
    std::string date;
    std::vector<std::uint8_t> privKey; // opened; empty when the stored value failed its check
    // The key is sealed and the installation key was not had when the row was read: privKey is
    // empty for now, the row is whole.
    bool privKeyWaitsForKey = false;

    bool operator==(const VirtualTokenRecord&) const = default;
};

class VirtualTokenStore
{
public:
    // Column order is part of the file format: rows are read by position.
    static constexpr std::string_view createStatement = "CREATE TABLE IF NOT EXISTS request (\n"
                                                        "  id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                                        "  user_id   INTEGER,\n"
                                                        "  bank      TEXT,\n"
                                                        "  filename  TEXT,\n"
                                                        "  cn        TEXT,\n"
                                                        "  uzinn     TEXT,\n"
                                                        "  csr       TEXT,\n"
                                                        "  cert      TEXT,\n"
                                                        "  cert_sn   TEXT,\n"
                                                        "  cert_thumb TEXT,\n"
                                                        "  pin       TEXT,\n"
                                                        "  status    INTEGER,\n"
                                                        "  mode      TEXT,\n"
                                                        "  date      TEXT,\n"
                                                        "  privkey   BLOB\n"
                                                        ");";

    // request.db in the application-support folder.
    static std::filesystem::path defaultFile();

    // Private keys are sealed under the installation key on insert; unsealed keys of older files
    // still read. Reads never wait for the key: a sealed key is opened when the key is had, else
    // the row says its key waits for it (privKeyWaitsForKey), and nothing is rewritten.
    VirtualTokenStore(std::filesystem::path file, std::shared_ptr<InstallationKeySource> keys);
    VirtualTokenStore(std::filesystem::path file, SecretSealer sealer);

    // Where the installation key comes from: flows that need a row's key fetch it first.
    InstallationKeySource& keys() const { return *keys_; }

    bool isOpen() const { return db_.isOpen(); }

    // Grows with every write through any store of this process, so that readers may keep what
    // they derived from the rows until it moves.
    static std::uint64_t revision() { return revision_.load(); }
    const SQLiteDatabase& database() const { return db_; }

    // The new row's id; none on failure. Throws KeychainUnavailable (nothing written) while the
    // installation key cannot be had; fetches it, so not on the main thread unless it is had.
    std::optional<std::int64_t> insertPending(std::string_view container, std::string_view cn, std::string_view uzinn,
        std::string_view csr, const std::vector<std::uint8_t>& privKey, std::string_view date, std::string_view bank);
    // True when at least one row changed.
    bool bindCert(std::string_view container, std::string_view certB64, std::string_view certSN,
        std::string_view certThumb, std::string_view pinVerifier);
    bool updatePIN(std::string_view certSN, std::string_view newPinVerifier);
    // True when at least one row was deleted.
    bool deleteByCertSN(std::string_view certSN);
    // True when the statement ran to completion, whether or not a row matched; `removed` (when
    // given) receives the number of rows deleted.
    bool deleteByContainer(std::string_view container, int* removed = nullptr);
    // Deletes only rows of the container that have no certificate yet.
    bool deletePendingByContainer(std::string_view container, int* removed = nullptr);

    std::optional<VirtualTokenRecord> findByCertSN(std::string_view certSN);
    std::optional<VirtualTokenRecord> findByCertThumb(std::string_view certThumb);
    std::optional<VirtualTokenRecord> findByContainer(std::string_view container);
    // False for an empty first argument, without asking the database.
    bool existsForINN(std::string_view inn, std::string_view bank);
    bool existsForCN(std::string_view cn, std::string_view bank);
    // Newest first.
    std::vector<VirtualTokenRecord> all();
    std::vector<VirtualTokenRecord> allActive();
    // The certificate thumbprints of the bound rows, read without opening any key; none when the
    // table cannot be read or its file was moved aside (an empty list would say that no token exists).
    std::optional<std::vector<std::string>> boundThumbprints();

private:
    bool runWrite(std::string_view operation, std::string_view sql, const std::vector<std::string_view>& texts);
    bool deleteContainerRows(std::string_view sql, std::string_view container, int* removed);
    bool exists(std::string_view sql, std::string_view first, std::string_view bank);
    std::vector<VirtualTokenRecord> query(std::string_view sql, std::optional<std::string_view> bind);

    // Steps the revision when a write has run, whatever its outcome.
    struct RevisionStep {
        ~RevisionStep() { ++revision_; }
    };
    static inline std::atomic<std::uint64_t> revision_ { 0 };

    std::shared_ptr<InstallationKeySource> keys_;
    SQLiteDatabase db_;
};

} // namespace orvo
