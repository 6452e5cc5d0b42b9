// The application object: shows the control dialog modally and ends the
// application when Exit closes it.
#pragma once

#include <QApplication>

class CvlmirrorApp : public QApplication {
public:
    CvlmirrorApp(int& argc, char** argv);

    // Runs the dialog until Exit; returns false so that the caller ends the
    // process instead of entering an event loop of its own.
    bool InitInstance();
};
