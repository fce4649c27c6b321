// The listener and identity tests need a Qt application object for sockets and their events.
#include "support/QtTestMain.h"

#include <QCoreApplication>

ORVO_QT_TEST_MAIN(QCoreApplication)
