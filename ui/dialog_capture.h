// What the dialog adds to the screen capture: the end of a run whose screen
// was lost (the user stopped sharing on the desktop), and a dialog that
// keeps painting while the desktop's screen-sharing picker is open.
#pragma once

// Installs both in the capture: a lost screen ends the run (OnCaptureLost)
// from the dialog's event loop once the loop iteration that found it has
// returned; while the portal waits for the desktop, the dialog's events are
// processed except user input, so Start cannot run twice.
void dialog_bindCapture();
