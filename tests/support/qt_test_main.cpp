// The main of the GoogleTest programs that drive Qt widgets (library
// vl_test_qt_main, linked instead of gtest_main): Qt draws on its offscreen
// platform, so no display is needed, and one QApplication lives for the
// whole run, as widgets need it.
//
// Qt asks for a runtime folder of the user's own (XDG_RUNTIME_DIR, mode
// 0700) and complains on every use when there is none, which outside a
// desktop session (CI, a root shell) there is not.  Each run gets a private
// one, made before Qt starts and removed when the run ends; a test that
// brings up a desktop session of its own sets its session's folder instead.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string base = std::filesystem::temp_directory_path().string();
    std::string runtime = base + "/vlm-qt-runtime-XXXXXX";
    if (mkdtemp(runtime.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return result;
}
