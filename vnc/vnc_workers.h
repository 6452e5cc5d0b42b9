// Worker pool: runs a batch of independent jobs on every core and returns
// when the whole batch is done.
//
// The calling thread (the service loop) takes jobs of its own batch too, so
// a batch on N slots has N - 1 pool threads beside the caller, and the
// caller waits only while the last jobs are still running.  On one core
// there are no threads at all: every job runs on the caller.
//
// Each job gets the slot it runs on (0 is the caller, 1 to N - 1 the pool's
// threads); two jobs that run at the same time never share a slot, so a job
// may use what belongs to its slot (a compressor, a scratch buffer) without
// locking.  Jobs of one batch must touch only their own output, and must not
// call vl_log (the log is not thread-safe): a job reports failure through
// its own result field.  A batch submitted from inside a job runs there, on
// that job's slot, one job after the other (so a job may call something that
// uses the pool; it just gets no more cores).
//
// The pool starts on first use and stops when the process exits (or on
// vnc_workersStop); one batch runs at a time, a second caller waits for it.
//
// Code that guards state of its own with a lock and runs batches while it
// holds it (the deflate stream) takes the pool first, with vnc_workersHold,
// and its own lock second.  Every caller then takes the two in the same
// order: a job that calls such code already has the pool (its batch holds
// it), and a thread outside the pool waits for the pool before it takes the
// lock, so neither can wait for the other.
#pragma once

#include <cstdint>

// Most slots, whatever the core count: beyond a few cores the loop's own
// work and the socket become the limit, not compression.
constexpr int32_t VNC_WORKERS_MAX = 4;

// One job: run(context, slot).
using VncJobFunction = void (*)(void* context, int32_t slot);
struct VncJob {
    VncJobFunction run;
    void* context;
};

// The number of slots a batch runs on: the setting of vnc_workersConfigure,
// or min(cores, VNC_WORKERS_MAX); at least 1.  Starts the pool's threads on
// first use.
int32_t vnc_workersSlots();

// Runs jobs[0..count) and returns when every one has returned.  Jobs are
// taken in order by whichever slot is free; a batch of one job runs on the
// caller.  count <= 0 does nothing.
void vnc_workersRun(const VncJob* jobs, int32_t count);

// Sets the number of slots for the next batches (1 to VNC_WORKERS_MAX; 0:
// the default from the core count).  The threads of the previous setting are
// joined first.  For tests and benchmarks that compare slot counts; not while
// a batch runs on another thread.
void vnc_workersConfigure(int32_t slots);

// Joins the pool's threads now (the next batch starts them again).  Runs by
// itself at process exit.
void vnc_workersStop();

// Holds the pool for the calling thread until the matching
// vnc_workersRelease: batches of other threads wait, and this thread's own
// batches run without waiting.  Holds nest.  Inside a job it only counts
// (the job's batch holds the pool already).
void vnc_workersHold();
void vnc_workersRelease();
