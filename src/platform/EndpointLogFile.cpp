/*
 * Writes each log channel as files of encrypted records that only the owner's X25519 private key
 * can open. Each file starts with a header holding a fresh ephemeral public key and a random salt.
 * The shared secret with the owner's public key goes through HKDF-SHA256 to give a root chain key.
 * Each record gets its own AES-256-GCM key from the current chain key, and the chain moves on only
 * after the record is fully on disk (seal, then commit). ChannelWriter creates files exclusively,
 * rotates to numbered files with a new cipher, and cuts off torn records; completeLength and
 * openRecordPayload read the same format back.
 */
#include "platform/EndpointLogFile.h"

#include "core/OpenSSLHandles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo
{

namespace LogCrypto
{

namespace
{

// Overwrites a key copy when it goes out of scope.
struct Wiped {
    // Starts zeroed, so the destructor cleanses a defined value even when no key was ever stored.
    Key32 key {};
    ~Wiped() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Returns an empty handle when OpenSSL rejects the bytes; every caller tests it before use.
PKeyHandle rawKey(int type, const Key32& bytes, bool isPrivate)
{
    EVP_PKEY* key = isPrivate ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size())
                              : EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size());
    return PKeyHandle(key);
}

// Gives nullopt on any OpenSSL failure or when the secret is not exactly 32 bytes, and cleanses
// the partial output first.
std::optional<Key32> derive(EVP_PKEY* ownKey, EVP_PKEY* peerKey)
{
    PKeyContextHandle ctx(EVP_PKEY_CTX_new(ownKey, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey) <= 0)
        return std::nullopt;
    Key32 secret {};
    std::size_t length = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0 || length != secret.size()) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return std::nullopt;
    }
    // A small-order peer key gives the all-zero secret (RFC 7748, section 6.1).
    std::uint8_t any = 0;
    // ORs every byte together rather than stopping early, so `any` stays 0 only for the all-zero
    // secret.
    for (auto byte : secret)
        any |= byte;
    if (!any)
        return std::nullopt;
    return secret;
}

// Most significant byte first, e.g. 0x00000104 becomes 00 00 01 04; completeLength reads the same
// order back.
void putBigEndian32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = std::uint8_t(value >> 24);
    out[1] = std::uint8_t(value >> 16);
    out[2] = std::uint8_t(value >> 8);
    out[3] = std::uint8_t(value);
}

} // namespace

// HKDF with SHA-256 and a 32-byte output. When the salt is empty, the salt parameter is left out
// entirely, which is how seal's per-record derivations run.
std::optional<Key32> hkdf32(
    std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt, std::string_view info)
{
    KDFHandle kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return std::nullopt;
    KDFContextHandle ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return std::nullopt;
    // A mutable array because the OpenSSL constructor takes char*; size 0 makes OpenSSL take the
    // length from the terminator.
    char digest[] = "SHA256";
    // Five slots: digest, key, optional salt, info and the end marker.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()), inputKey.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Key32 out {};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0)
        return std::nullopt;
    return out;
}

std::optional<Key32> x25519PublicKey(const Key32& privateKey)
{
    PKeyHandle key = rawKey(EVP_PKEY_X25519, privateKey, true);
    if (!key)
        return std::nullopt;
    Key32 out {};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) <= 0 || length != out.size())
        return std::nullopt;
    return out;
}

// Nullopt if either key fails to load or derive refuses the secret, including the all-zero one.
std::optional<Key32> x25519(const Key32& privateKey, const Key32& peerPublicKey)
{
    PKeyHandle own = rawKey(EVP_PKEY_X25519, privateKey, true);
    PKeyHandle peer = rawKey(EVP_PKEY_X25519, peerPublicKey, false);
    if (!own || !peer)
        return std::nullopt;
    return derive(own.get(), peer.get());
}

// Each call makes a new ephemeral key pair and salt, so every file has its own root. The owner's
// private key, with the header's public key and salt, gives the same root. Returns nullptr on any
// failure, so no file is opened without a working cipher.
std::unique_ptr<ChannelCipher> ChannelCipher::create(const Key32& ownerPublicKey)
{
    PKeyHandle owner = rawKey(EVP_PKEY_X25519, ownerPublicKey, false);
    if (!owner)
        return nullptr;

    PKeyHandle ephemeral;
    {
        PKeyContextHandle ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
        EVP_PKEY* generated = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &generated) <= 0)
            return nullptr;
        ephemeral.reset(generated);
    }
    Key32 ephemeralPublic {};
    std::size_t length = ephemeralPublic.size();
    if (EVP_PKEY_get_raw_public_key(ephemeral.get(), ephemeralPublic.data(), &length) <= 0
        || length != ephemeralPublic.size())
        return nullptr;

    std::array<std::uint8_t, 16> salt {};
    if (RAND_bytes(salt.data(), int(salt.size())) != 1)
        return nullptr;

    // Wiped cleanses the shared secret on every return path below.
    Wiped shared;
    if (auto secret = derive(ephemeral.get(), owner.get()))
        shared.key = *secret;
    else
        return nullptr;
    auto root = hkdf32(shared.key, salt, rootInfo);
    if (!root)
        return nullptr;

    std::unique_ptr<ChannelCipher> cipher(new ChannelCipher);
    cipher->chainKey_ = *root;
    // The root is copied into chainKey_ and its temporary is cleansed.
    OPENSSL_cleanse(root->data(), root->size());
    // Header as written: magic from byte 0, version at byte 8, flags at byte 9, the ephemeral
    // public key at bytes 10–41, the salt at bytes 42–57.
    auto* out = cipher->header_.data();
    std::memcpy(out, magic.data(), magic.size());
    out[8] = version;
    out[9] = flagForwardSecrecy;
    std::memcpy(out + 10, ephemeralPublic.data(), ephemeralPublic.size());
    std::memcpy(out + 42, salt.data(), salt.size());
    return cipher;
}

ChannelCipher::~ChannelCipher()
{
    OPENSSL_cleanse(chainKey_.data(), chainKey_.size());
    if (pendingChainKey_)
        OPENSSL_cleanse(pendingChainKey_->data(), pendingChainKey_->size());
}

// Seals one record without moving the chain on. The next chain key waits in pendingChainKey_ until
// commit, so a record that never reaches disk leaves its step free for reuse. The size check keeps
// plaintext plus recordOverhead within INT32_MAX, so the int casts and the 32-bit length field
// stay in range.
std::optional<Bytes> ChannelCipher::seal(std::span<const std::uint8_t> plaintext)
{
    if (plaintext.size() > std::size_t(INT32_MAX) - recordOverhead)
        return std::nullopt;
    Wiped recordKey;
    // Both come from the same chain key under different info labels: msg keys this record, next
    // becomes the chain key after commit.
    auto msg = hkdf32(chainKey_, {}, msgInfo);
    auto next = hkdf32(chainKey_, {}, chainInfo);
    if (!msg || !next)
        return std::nullopt;
    recordKey.key = *msg;
    OPENSSL_cleanse(msg->data(), msg->size());

    // Record layout: the length field, then nonce, ciphertext and tag; the field counts the
    // payload but not itself.
    const std::size_t payload = nonceSize + plaintext.size() + tagSize;
    Bytes record(lengthFieldSize + payload);
    putBigEndian32(record.data(), std::uint32_t(payload));
    std::uint8_t* nonce = record.data() + lengthFieldSize;
    std::uint8_t* ciphertext = nonce + nonceSize;
    std::uint8_t* tag = ciphertext + plaintext.size();
    if (RAND_bytes(nonce, int(nonceSize)) != 1)
        return std::nullopt;

    CipherContextHandle ctx(EVP_CIPHER_CTX_new());
    int produced = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, recordKey.key.data(), nonce) != 1)
        return std::nullopt;
    // Skipped for empty plaintext; that record is then just nonce and tag.
    if (!plaintext.empty()
        && (EVP_EncryptUpdate(ctx.get(), ciphertext, &produced, plaintext.data(), int(plaintext.size())) != 1
            || std::size_t(produced) != plaintext.size()))
        return std::nullopt;
    int finalBytes = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + produced, &finalBytes) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize), tag) != 1)
        return std::nullopt;

    // Calling seal twice without commit stores the same next key again, because chainKey_ has not
    // changed.
    pendingChainKey_ = *next;
    OPENSSL_cleanse(next->data(), next->size());
    return record;
}

// Moves the chain on once for each record written in full; a call with nothing pending does
// nothing. step_ counts the committed records.
void ChannelCipher::commit()
{
    if (!pendingChainKey_)
        return;
    chainKey_ = *pendingChainKey_;
    OPENSSL_cleanse(pendingChainKey_->data(), pendingChainKey_->size());
    pendingChainKey_.reset();
    ++step_;
}

// Takes a payload without its length field. Returns nullopt when it is shorter than nonce plus tag
// or when the tag does not verify; plain is trimmed to what was actually produced.
std::optional<Bytes> openRecordPayload(const Key32& recordKey, std::span<const std::uint8_t> payload)
{
    if (payload.size() < nonceSize + tagSize)
        return std::nullopt;
    const std::size_t textSize = payload.size() - nonceSize - tagSize;
    const std::uint8_t* nonce = payload.data();
    const std::uint8_t* ciphertext = nonce + nonceSize;
    const std::uint8_t* tag = ciphertext + textSize;
    CipherContextHandle ctx(EVP_CIPHER_CTX_new());
    Bytes plain(textSize + 16);
    int produced = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, recordKey.data(), nonce) != 1)
        return std::nullopt;
    if (textSize && EVP_DecryptUpdate(ctx.get(), plain.data(), &produced, ciphertext, int(textSize)) != 1)
        return std::nullopt;
    // The tag must be set before DecryptFinal, which is where GCM checks it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), const_cast<std::uint8_t*>(tag)) != 1)
        return std::nullopt;
    int finalBytes = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + produced, &finalBytes) != 1)
        return std::nullopt;
    plain.resize(std::size_t(produced + finalBytes));
    return plain;
}

// Returns the offset just past the last complete record. Walks the length fields after the header
// and stops at one that is unreadable, shorter than nonce plus tag, or runs past `size`. Example:
// header H, one whole record with payload L, then a torn one: the result is H + lengthFieldSize +
// L. Returns 0 when the file is shorter than a header or cannot be opened.
std::uint64_t completeLength(const std::filesystem::path& file, std::uint64_t size)
{
    if (size < headerSize)
        return 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::uint64_t offset = headerSize;
    while (offset + lengthFieldSize <= size) {
        std::uint8_t field[lengthFieldSize];
        if (::pread(fd, field, sizeof field, off_t(offset)) != ssize_t(sizeof field))
            break;
        const std::uint64_t length = (std::uint64_t(field[0]) << 24) | (std::uint64_t(field[1]) << 16)
            | (std::uint64_t(field[2]) << 8) | std::uint64_t(field[3]);
        if (length < nonceSize + tagSize || offset + lengthFieldSize + length > size)
            break;
        offset += lengthFieldSize + length;
    }
    ::close(fd);
    return offset;
}

} // namespace LogCrypto

namespace
{

// Retries on EINTR and carries on after partial writes; false on any other error or a write of
// zero bytes.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

} // namespace

// Returns nullptr if the cipher cannot be made or the first file, channel.enc, cannot be created.
std::unique_ptr<ChannelWriter> ChannelWriter::create(
    std::string channel, std::filesystem::path dir, std::int64_t maxBytes, const LogCrypto::Key32& ownerPublicKey)
{
    std::unique_ptr<ChannelWriter> writer(new ChannelWriter);
    writer->channel_ = std::move(channel);
    writer->dir_ = std::move(dir);
    writer->maxBytes_ = maxBytes;
    writer->ownerPublicKey_ = ownerPublicKey;
    writer->cipher_ = LogCrypto::ChannelCipher::create(ownerPublicKey);
    if (!writer->cipher_)
        return nullptr;
    writer->url_ = writer->dir_ / (writer->channel_ + ".enc");
    if (!writer->openNewFile())
        return nullptr;
    return writer;
}

ChannelWriter::~ChannelWriter()
{
    closeFile();
}

bool ChannelWriter::openNewFile()
{
    // Exclusive creation: a file of this name belongs to someone else (another run, an earlier
    // failed attempt) and must never be emptied.
    const int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The file was just created exclusively by this call, so removing it on a failed header
    // touches nothing else.
    const auto& header = cipher_->header();
    if (!writeAll(fd, header.data(), header.size())) {
        ::close(fd);
        ::unlink(url_.c_str());
        return false;
    }
    // The previous descriptor closes only once the new file is ready.
    closeFile();
    fd_ = fd;
    // bytes_ includes the header, so the rotation size counts the header and the records.
    bytes_ = std::int64_t(header.size());
    return true;
}

void ChannelWriter::closeFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void ChannelWriter::abandonFile()
{
    closeFile();
    // Forces a rotation before the next entry, whose record then starts a clean file.
    bytes_ = std::max(bytes_, maxBytes_);
}

// seq_ goes up even when creation fails, so each retry from append tries a new name; an existing
// name fails O_EXCL, and the next append moves on again.
void ChannelWriter::rotate()
{
    closeFile();
    // Until a new file opens, every append tries again with the next number.
    bytes_ = std::max(bytes_, maxBytes_);
    ++seq_;
    auto next = LogCrypto::ChannelCipher::create(ownerPublicKey_);
    if (!next)
        return;
    cipher_ = std::move(next);
    url_ = dir_ / (channel_ + "." + std::to_string(seq_) + ".enc");
    openNewFile();
}

bool ChannelWriter::append(std::string_view entry)
{
    return append(std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
}

bool ChannelWriter::append(std::span<const std::uint8_t> entry)
{
    // Rotates only once the size is already at maxBytes_, so a file can pass that size by its last
    // record.
    if (bytes_ >= maxBytes_)
        rotate();
    // No open file after a failed rotation or an abandoned file: the entry is dropped.
    if (fd_ < 0)
        return false;
    auto record = cipher_->seal(entry);
    if (!record)
        return false;
    // Appends at the end of the file; if seeking fails, the file is abandoned and the next append
    // starts a new one.
    if (::lseek(fd_, 0, SEEK_END) < 0) {
        abandonFile();
        return false;
    }
    if (!writeAll(fd_, record->data(), record->size())) {
        // A torn record would hide every later record boundary from a reader: cut it off. The
        // chain step stays unused, so the next record is sealed with the same step.
        if (::ftruncate(fd_, off_t(bytes_)) != 0 || ::lseek(fd_, 0, SEEK_END) != off_t(bytes_))
            abandonFile();
        return false;
    }
    // Commits only after the whole record is written, so the file's records use the chain's steps
    // in order without gaps.
    cipher_->commit();
    bytes_ += std::int64_t(record->size());
    return true;
}

} // namespace orvo
