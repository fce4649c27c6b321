// Whether a token signature reads the login's certificate list before its PIN step, and what
// for. A named certificate that is on no list is answered "not found" before a PIN step that
// would reach the token (a PIN meant for another token, a virtual one that is gone, must not count
// there as a wrong one, nor end the login), and the PIN dialog names the key that will sign.
// Never answered so to a page the user did not trust: "not found" before the dialog would tell it
// which certificates the user holds. Plain C++.
#pragma once

namespace orvo
{

// What a request tells before its PIN step.
struct LookAheadFacts {
    bool named = false; // a certificate named by thumbprint or serial
    bool silent = false; // no PIN dialog may be shown
    bool pinGiven = false; // a PIN came with the request
    bool pinIsLogin = false; // that PIN is the standing login's, so it reaches no token
    bool pinCounts = false; // the requester's PIN counts (a local program or a trusted page)
    bool useLogin = false; // signs in the login as it stands, with no PIN step
    bool bySessionKey = false; // signs with the session's own key, with no certificate to choose
};

struct LookAheadPlan {
    bool read = false; // read the login's list before the PIN step
    bool answerUnlisted = false; // answer "not found" when the list read has no such certificate
    bool describeKey = false; // name the key in the PIN dialog
    bool operator==(const LookAheadPlan&) const = default;
};

LookAheadPlan planLookAhead(const LookAheadFacts& facts);

} // namespace orvo
