// What the dialog adds to the screen capture: the end of a run whose screen
// was lost (the user stopped sharing on the desktop), and the rest of a
// Start whose screen opened while the dialog went on serving its events
// (the desktop's screen-sharing picker was open).
#pragma once

// Installs both in the capture: a lost screen ends the run (OnCaptureLost),
// and an opened screen carries the Start on (CvlmirrorDlg::captureOpened),
// each from the dialog's event loop once the service-loop iteration that
// found it has returned.
void dialog_bindCapture();
