// gtest main for tests that need a Qt application object (offscreen).
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#define ORVO_QT_TEST_MAIN(ApplicationClass)                                                                            \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        ::testing::InitGoogleTest(&argc, argv);                                                                        \
        /* test discovery runs the binary without the test environment: never look for a display */                    \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                                            \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                                   \
        ApplicationClass app(argc, argv);                                                                              \
        return RUN_ALL_TESTS();                                                                                        \
    }
