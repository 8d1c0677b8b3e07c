// GoogleTest main for the console's windows: one application object on the offscreen platform,
// with the console's skin as the program applies it.

#include "console/client/ClientLibrary.h"
#include "console/windows/Skin.h"

#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const qbx::console::ClientLibrary client;
    QApplication application(argc, argv);
    qbx::console::ApplySkinBlue(application);
    const int result = RUN_ALL_TESTS();
    // The request threads end before the process, their per-thread state with them.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
