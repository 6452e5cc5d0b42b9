// The headless front end: one run of the panel's Start, serving until SIGINT
// or SIGTERM, then Stop.  Status texts go to standard output (vl_logUser).
#pragma once

#include "app/vlmirror/options.h"

// Returns the process exit status: 0 after a run, 1 when Start failed, 2
// when --monitor names a monitor the X display does not have.
int vlmirror_runHeadless(const VlmirrorOptions& options);
