// The folders the installed defaults file is looked up in, fixed when the program is built.
#pragma once

namespace orvo
{

// Where the package installs its data (for example /usr/share/OrvoTokenManager).
const char* installedDataFolder();
// The source tree's data folder: a program run from its build folder finds the defaults there.
const char* sourceDataFolder();

} // namespace orvo
