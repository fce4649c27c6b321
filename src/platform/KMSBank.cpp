#include "platform/KMSBank.h"

#include "platform/AppConfig.h"

namespace orvo
{

const std::vector<KMSBank>& KMSBanks::banks()
{
    // Rows 1 and 2 already carry the "api" segment; the client inserts it for the others.
    // clang-format off
    static const std::vector<KMSBank> table = {
        { "Velmorabank-Test", "https://kms-test.velmorabank.uz/api/" },
        { "Velmorabank", "https://kms.velmorabank.uz/api/" },
        { "Brannock", "https://kms.brannock.uz/" },
        { "Dunmarsh", "https://kms.dunmarsh.uz/" },
        { "Pirtel", "https://kms.pirtel.uz/" },
        { "Lunmere-Test", "https://kms-test.lunmere.uz/" },
        { "Quenby-Test", "https://kms-test.quenby.uz/" },
    };
    // clang-format on
    return table;
}

const KMSBank& KMSBanks::defaultBank()
{
    return banks().front();
}

std::string KMSBanks::sharedToken()
{
    return AppConfig::secretDefault(AppConfig::Key::kmsToken);
}

} // namespace orvo
