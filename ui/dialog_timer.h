// The capture's timer on the control dialog: a QTimer on the dialog's
// thread, so that its firings never overlap a handler.
#pragma once

#include "capture/capture.h"

// Starts and stops the timer of the dialog that is open (CvlmirrorDlg::
// instance()); with no dialog open, start fails (returns 0).
extern const CaptureTimer dialogCaptureTimer;
