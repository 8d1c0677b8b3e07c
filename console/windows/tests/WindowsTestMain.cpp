// GoogleTest main for the console's windows: one application object on the offscreen platform,
// with the console's skin as the program applies it.

#include "console/windows/Skin.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qbx::console::ApplySkinBlue(application);
    return RUN_ALL_TESTS();
}
