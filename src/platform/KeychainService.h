// What the agent keeps of hardware tokens in the user's keychain (Secret Service): nothing. A
// token's PIN lives in memory only; earlier versions kept it under service
// `Constants::Keychain::serviceName`, account "pin_" + token id, and those items are removed.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstddef>

namespace orvo
{

class KeychainService
{
public:
    static KeychainService& shared();
    virtual ~KeychainService() = default;

    // Removes the PIN items earlier versions wrote, from unlocked collections: a locked keyring is
    // not unlocked for it (no prompt), and its items go at a later start. Awaited off the main
    // thread's time (the Secret Service's worker); ends within `wait` whatever the keyring does,
    // and never fails. Returns how many items went.
    virtual QCoro::Task<std::size_t> removeEarlierPINs(std::chrono::milliseconds wait = std::chrono::seconds(20));

protected:
    KeychainService() = default;
};

} // namespace orvo
