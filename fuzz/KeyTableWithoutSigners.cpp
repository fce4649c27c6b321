// The certificate parser names key algorithms from the key table, whose rows build the signers
// (the token, the signing service). The parser's target fuzzes the DER, not the names: it links
// an empty table, so that an unknown key's OID is what the parser names.
#include "signing/KeyAlgorithms.h"

namespace orvo
{

KeyTable keyAlgorithms()
{
    return {};
}

const KeyAlgorithm* keyAlgorithmOf(KeyTable, std::string_view)
{
    return nullptr;
}

} // namespace orvo
