// What a page the user has not trusted needs their word for before a request runs: the one
// vocabulary of both servers' tables and of the consent dialog.
#pragma once

#include <string_view>

namespace orvo
{

enum class Consent {
    none, // nothing: the request reads nothing identifying and changes nothing (signatures ask for the PIN)
    identify, // read token serial numbers, certificate lists or hardware addresses
    act, // change state: make a key or request, import, delete, log out, send to a bank
};

// The words the dialog asks with for what several entry points of the tables read, each written
// once: the same question reads the same on every transport.
namespace consentWords
{
inline constexpr std::string_view tokenStatus = "read your token status and the computer's network addresses";
inline constexpr std::string_view serialNumbers = "read your token serial numbers";
inline constexpr std::string_view certificates = "read your certificates and token serial numbers";
inline constexpr std::string_view tokenList = "read the list of your tokens and readers";
} // namespace consentWords

} // namespace orvo
