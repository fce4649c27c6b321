// Passwords tried, in order, on a PKCS#12 file kept in a token data object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::StoredPFXPasswords
{

// The empty password first, then the candidates of the storedPFXPasswords setting's text in their
// order (comma-separated, so a candidate cannot hold a comma); blanks around each are trimmed,
// empty items dropped. The caller reads the setting.
std::vector<std::string> parse(std::string_view settingValue);

} // namespace orvo::StoredPFXPasswords
