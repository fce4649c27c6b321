#include "ui/main/ScreenSymbols.h"

#include <QtGlobal>
#include <mutex>

// Outside any namespace, as the resource macro requires.
static void initScreenResources()
{
    Q_INIT_RESOURCE(ClassicScreens);
}

namespace orvo::ScreenSymbols
{

void ensureResources()
{
    static std::once_flag once;
    std::call_once(once, initScreenResources);
}

} // namespace orvo::ScreenSymbols
