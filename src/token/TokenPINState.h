// What a token's own flags say of its user PIN (locked, at its last try, few tries left), and what
// follows from it before anyone types or sends a PIN: whether one may reach the token at all, and
// the words said first. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvo
{

enum class TokenPINState {
    usable, // nothing said: the PIN may be asked and tried
    fewTriesLeft, // CKF_USER_PIN_COUNT_LOW: said before the first key
    finalTry, // CKF_USER_PIN_FINAL_TRY: one wrong PIN locks it; said before the first key
    locked, // CKF_USER_PIN_LOCKED: no PIN is asked nor sent, whoever carries one
};

// The state the token's CK_TOKEN_INFO flags give; a lock outweighs the warnings.
TokenPINState tokenPINState(std::uint64_t tokenFlags);

// Whether a PIN may be asked for or sent to the token.
inline bool acceptsPIN(TokenPINState state)
{
    return state != TokenPINState::locked;
}

// Of the tokens present, in the order listed (their flags), the one a PIN goes to when nothing
// names one: the first whose PIN is not locked, so that a locked token never bars another; the
// first when all are locked (its lock is what is told); none when there are none.
std::optional<std::size_t> firstUsableToken(const std::vector<std::uint64_t>& flags);

// What is said before any key (English, a key of the translation table); none when nothing is.
std::optional<std::string_view> tokenPINStateNotice(TokenPINState state);

// The warnings the state's words are made of, shared with the PIN dialog's refusals.
namespace tokenPINStateText
{
inline constexpr std::string_view finalTry = "Last try: one more wrong PIN will lock the token.";
inline constexpr std::string_view fewTriesLeft = "Few tries are left before the token locks.";
} // namespace tokenPINStateText

} // namespace orvo
