// What a page the user has not trusted needs their word for before a request runs: the one
// vocabulary of both servers' tables and of the consent dialog.
#pragma once

namespace orvo
{

enum class Consent {
    none, // nothing: the request reads nothing identifying and changes nothing (signatures ask for the PIN)
    identify, // read token serial numbers, certificate lists or hardware addresses
    act, // change state: make a key or request, import, delete, log out, send to a bank
};

} // namespace orvo
