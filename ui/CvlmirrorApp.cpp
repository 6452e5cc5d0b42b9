/*
 * Sets the shared window icon and runs the control dialog modally until it ends.
 */
#include "ui/CvlmirrorApp.h"

#include "ui/CvlmirrorDlg.h"

CvlmirrorApp::CvlmirrorApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setWindowIcon(vlmirror_appIcon());
}

bool CvlmirrorApp::InitInstance()
{
    CvlmirrorDlg dialog;
    dialog.exec();
    return false;
}
