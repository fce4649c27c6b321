// A virtual token's PIN change: the old PIN judged under the lockout against the verifier as
// stored now (one outside the lengths that PIN can have is refused unjudged), the new one checked
// against the PIN rules, then a new verifier written.
#pragma once

#include "virtual/VirtualTokenCore.h"
#include "virtual/VirtualTokenService.h"

#include <QObject>

namespace orvo
{

class VirtualTokenPINChange : public QObject
{
public:
    using Result = VirtualTokenService::ChangePINResult;

    // Lives on the main thread, within the service that owns `core`.
    explicit VirtualTokenPINChange(VirtualTokenCore& core);

    QCoro::Task<Result> changePIN(VirtualTokenRecord record, std::string oldPin, std::string newPin);

private:
    // The old PIN's judgement as an answer; none when it passed.
    static std::optional<Result> refusalOf(const VirtualTokenCore::Judgement& judged);

    VirtualTokenCore& core_;
};

} // namespace orvo
