// The PIN each token refused last, so that no path sends a token the very PIN it has just refused
// unless a person typed it again.
//
// A refused PIN is wrong until the token's PIN changes: sending it again can only spend a try, and
// a field or a program that re-sends what it holds (Return pressed again, a script's retry loop)
// would lock the token without anyone deciding to. So a PIN that arrives *carried* (by a request,
// or held in a field nobody edited) and equals the token's last refused PIN is refused here, as the
// wrong PIN it is, and never reaches C_Login. A PIN *typed* anew by a person (the login screen and
// the PIN dialog empty their field after a refusal, so what they send was typed since) always goes
// to the token: someone who believes the token was wrong, or who changed the PIN elsewhere, can
// still try it on purpose. The token accepting that very PIN clears its token's entry; accepting
// another one does not (the refused PIN is still wrong).
//
// A refused PIN is forgotten whenever the token's PIN may have changed since: our own PIN change,
// the token taken out and put back (forgetAll on a reader's word), and another program's login or
// wrong PIN, which the token's flags show (its tries counted down, or set back).
//
// Only salted digests are kept. Safe to use from several threads (logins run off the main thread).
#pragma once

#include "core/Models.h"

#include <QByteArray>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvo
{

// How a PIN came to be sent.
enum class PINEntry {
    typed, // a person typed it for this attempt
    carried, // a request carried it, or a field held it from before
};

class RefusedPINs
{
public:
    RefusedPINs();

    // The key of a token: its serial number, else its slot and label.
    static std::string tokenKey(std::uint64_t slotID, const TokenInfo& token);

    // Whether `pin`, arriving as `entry`, may go to the token whose flags are now `tokenFlags`.
    bool allows(const std::string& token, std::string_view pin, PINEntry entry, std::uint64_t tokenFlags) const;
    // The token refused `pin`; `tokenFlags` are its flags after the refusal.
    void refused(const std::string& token, std::string_view pin, std::uint64_t tokenFlags);
    // The token accepted `pin`; `tokenFlags` are its flags after it (our own login set its count
    // back: no other program's doing).
    void accepted(const std::string& token, std::string_view pin, std::uint64_t tokenFlags);
    // The token's PIN may have changed (changed here, or the token put in again).
    void forget(const std::string& token);
    void forgetAll();

private:
    struct Refusal {
        QByteArray digest;
        std::uint64_t flags = 0; // the token's PIN flags after the refusal
    };
    QByteArray digest(std::string_view pin) const;

    QByteArray salt_;
    mutable std::mutex mutex_;
    std::map<std::string, Refusal> refused_;
};

} // namespace orvo
