// The main of the GoogleTest programs that drive Qt widgets (library
// vl_test_qt_main, linked instead of gtest_main): Qt draws on its offscreen
// platform, so no display is needed, and one QApplication lives for the
// whole run, as widgets need it.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
