// A virtual token's PIN changed on an installation's folders the way the virtual-token window
// changes it (VirtualTokenService::changePIN), in a process of its own: no route or command
// changes that PIN, and the crash test kills this process at the PIN's write (ORVO_CRASH_AT).
// Usage: pin_change_program <certificate serial> <old PIN> <new PIN>; prints the outcome.
#include "core/Paths.h"
#include "platform/AppConfig.h"
#include "platform/SecretService.h"
#include "platform/SettingsStore.h"
#include "signing/SigningService.h"
#include "store/ActiveSignCertStore.h"
#include "store/InstallationKey.h"
#include "store/LocalPFXStorage.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "store/VirtualTokenStore.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <iostream>

using namespace orvo;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 4) {
        std::cerr << "usage: pin_change_program <serial> <old PIN> <new PIN>\n";
        return 2;
    }
    AppConfig::registerDefaults();
    const std::filesystem::path support = Paths::applicationSupport();
    InstallationKeys keys = loadInstallationKeysBlocking(&SecretService::shared(), support);
    KMSClient kms;
    VirtualTokenStore store(support / "request.db", keys.sealer());
    VirtualBlockStore blocks(support / "virtual_block.db", nullptr);
    VirtualPinExpiryService pinAge(SettingsStore::shared());
    ActiveSignCertStore active(SettingsStore::shared());
    LocalPFXStorage pfx(
        support / LocalPFXStorage::fileName, keys.sealer(), AppConfig::secret(Settings::pfxStorageScrambleKey));
    SigningService signer(pfx);
    VirtualTokenService service({ store, blocks, pinAge, active, pfx, signer, kms });

    const auto record = store.findByCertSN(argv[1]);
    if (!record) {
        std::cout << "no such token" << std::endl;
        return 1;
    }
    auto change = service.changePIN(*record, argv[2], argv[3]);
    const auto result = QCoro::waitFor(std::move(change));
    std::cout << "outcome " << int(result.kind) << std::endl;
    return result.kind == VirtualTokenService::ChangePINResult::Kind::changed ? 0 : 1;
}
