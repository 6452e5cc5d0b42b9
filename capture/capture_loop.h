// The capture timer for command-line programs (their options and the
// screen's set-up are in capture/capture_cli.h).
//
// A command-line program has no window timer; CaptureLoopTimer plays its part
// in a plain loop on the main thread:
//
//     CaptureCliOptions options;
//     if (!capture_cliOptionsFromArgs(argc, argv, &options)) return 2;
//     CaptureLoopTimer loop;
//     capture_loopTimerInit(&loop);
//     if (!capture_openForCli(options, &loop.timer)) return 1;
//     vnc_serverMain(argc, argv);              // reads capture_getSize, grabs
//     capture_loopRun(&loop, &stopFlag);       // capture_onTimer every 150 ms,
//                                              // events served in between
//     vnc_serverShutdown();
//     capture_closeForCli();
#pragma once

#include <csignal>
#include <cstdint>

#include "capture/capture.h"

struct CaptureLoopTimer {
    CaptureTimer timer;             // the table to hand to capture_init
    CaptureTimerCallback callback;  // null while stopped
    void* callbackContext;
    uint32_t timerId;
    int32_t periodMs;
    int64_t nextDueMs;  // monotonic clock
};

void capture_loopTimerInit(CaptureLoopTimer* loop);

// Calls the started timer's callback every periodMs milliseconds until
// *stop becomes non-zero, the timer is stopped (also from inside the
// callback) or the screen is lost (capture_lostStatus).  In between it runs the service loop's event iterations
// (vl_serverIterate, which never ticks), so that viewers and change reports
// are served as they come.  Firings missed while a callback overran its period
// are skipped.  Returns the number of callbacks made.
int64_t capture_loopRun(CaptureLoopTimer* loop, volatile sig_atomic_t* stop);

// Serves the service loop (vl_serverIterate) while a capture_init that
// returned CAPTURE_PENDING goes on, until it has ended or *stop (null: never)
// becomes non-zero; a signal cuts each wait short.  Returns how the opening
// ended (0 or E_FAIL), or CAPTURE_PENDING when *stop ended the wait (the
// caller then releases the capture, which takes the question back).
int32_t capture_waitOpened(volatile sig_atomic_t* stop);
