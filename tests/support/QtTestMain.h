// gtest main for tests that need a Qt application object (offscreen).
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#define ORVO_QT_TEST_MAIN(ApplicationClass)                                                                            \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        ::testing::InitGoogleTest(&argc, argv);                                                                        \
        ApplicationClass app(argc, argv);                                                                              \
        return RUN_ALL_TESTS();                                                                                        \
    }
