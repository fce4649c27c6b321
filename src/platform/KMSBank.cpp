#include "platform/KMSBank.h"

#include "platform/AppConfig.h"
#include "platform/Settings.h"

namespace orvo
{

const std::vector<KMSBank>& KMSBanks::banks()
{
    // Our own placeholders: real bank addresses come from the kmsExtraBanks and kmsBankURL settings.
    // The first row is the settings' default bank. Rows 1 and 2 already carry the "api" segment;
    // the client inserts it for the others.
    // clang-format off
    static const std::vector<KMSBank> table = {
        { std::string(Settings::kmsBankName.defaultValue), std::string(Settings::kmsBankURL.defaultValue) },
        { "Velmorabank", "https://kms.velmorabank.example/api/" },
        { "Brannock", "https://kms.brannock.example/" },
        { "Dunmarsh", "https://kms.dunmarsh.example/" },
        { "Pirtel", "https://kms.pirtel.example/" },
        { "Lunmere-Test", "https://kms-test.lunmere.example/" },
        { "Quenby-Test", "https://kms-test.quenby.example/" },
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
    return AppConfig::secretDefault(Settings::kmsToken);
}

} // namespace orvo
