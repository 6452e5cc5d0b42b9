// Worker pool: see vnc_workers.h.
//
// One mutex guards the batch (its jobs, the next job to hand out and the
// count of jobs done); jobs are coarse (a block of deflate, a rectangle), so
// taking it once per job costs nothing measurable.  Threads are made with
// every signal blocked, so a signal always reaches the loop thread and
// interrupts its poll() as it would without the pool.
#include "vnc/vnc_workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/vl_log.h"

namespace {

struct WorkerPool {
    std::mutex batchMutex;             // one batch at a time, held by its caller throughout
    std::mutex mutex;                  // the fields below
    std::condition_variable wake;      // a batch was posted, or stopping
    std::condition_variable finished;  // the last job of a batch returned
    pthread_t threads[VNC_WORKERS_MAX];
    int32_t threadCount = 0;
    int32_t started = 0;     // threads run for the current setting
    int32_t configured = 0;  // vnc_workersConfigure's setting; 0: from the cores
    int32_t stopping = 0;
    uint64_t generation = 0;  // counts batches posted to the threads
    const VncJob* jobs = nullptr;
    int32_t count = 0;
    int32_t next = 0;
    int32_t done = 0;

    ~WorkerPool();
};

struct WorkerStart {
    WorkerPool* pPool;
    int32_t slot;
    uint64_t generation;  // batches posted before the thread started
};
WorkerStart workerStarts[VNC_WORKERS_MAX];

// The slot of the job this thread is running; -1 outside jobs.
thread_local int32_t runningSlot = -1;

// vnc_workersHold's count on this thread, and whether this thread holds
// batchMutex through it.
thread_local int32_t holdDepth = 0;
thread_local bool holdLocked = false;

void vnc_runJob(const VncJob& job, int32_t slot)
{
    runningSlot = slot;
    job.run(job.context, slot);
    runningSlot = -1;
}

WorkerPool& workerPool()
{
    static WorkerPool pool;
    return pool;
}

int32_t vnc_coreCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return 1;
}

// Takes jobs of the posted batch until none is left.  Called with the lock
// held; returns with it held.
void vnc_takeJobs(WorkerPool& pool, std::unique_lock<std::mutex>& lock, int32_t slot)
{
    while (pool.next < pool.count) {
        const VncJob job = pool.jobs[pool.next++];
        lock.unlock();
        vnc_runJob(job, slot);
        lock.lock();
        if (++pool.done == pool.count)
            pool.finished.notify_one();
    }
}

void* vnc_workerMain(void* argument)
{
    const WorkerStart* start = static_cast<const WorkerStart*>(argument);
    WorkerPool& pool = *start->pPool;
    std::unique_lock<std::mutex> lock(pool.mutex);
    uint64_t seen = start->generation;
    for (;;) {
        pool.wake.wait(lock, [&] { return pool.stopping || pool.generation != seen; });
        if (pool.stopping)
            return nullptr;
        seen = pool.generation;
        vnc_takeJobs(pool, lock, start->slot);
    }
}

// Joins the threads.  Called with batchMutex held (or at exit).
void vnc_joinWorkers(WorkerPool& pool)
{
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stopping = 1;
    }
    pool.wake.notify_all();
    for (int32_t i = 0; i < pool.threadCount; ++i)
        pthread_join(pool.threads[i], nullptr);
    pool.threadCount = 0;
    pool.started = 0;
    pool.stopping = 0;
}

// Starts the threads for the current setting.  Called with batchMutex held.
void vnc_startWorkers(WorkerPool& pool)
{
    if (pool.started)
        return;
    int32_t slots = pool.configured > 0 ? pool.configured : vnc_coreCount();
    if (slots > VNC_WORKERS_MAX)
        slots = VNC_WORKERS_MAX;
    if (slots < 1)
        slots = 1;
    pool.started = 1;
    if (slots == 1)
        return;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (int32_t slot = 1; slot < slots; ++slot) {
        workerStarts[slot] = {&pool, slot, pool.generation};
        const int rc = pthread_create(&pool.threads[pool.threadCount], nullptr, vnc_workerMain,
                                      &workerStarts[slot]);
        if (rc != 0) {
            vl_log("vnc: worker thread not started (%s), compressing on %d of %d cores\n",
                   strerror(rc), pool.threadCount + 1, slots);
            break;
        }
        ++pool.threadCount;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WorkerPool::~WorkerPool() { vnc_joinWorkers(*this); }

// batchMutex for one call, unless this thread holds the pool already.
class BatchLock {
public:
    explicit BatchLock(WorkerPool& pool) : pPool_(holdLocked ? nullptr : &pool)
    {
        if (pPool_ != nullptr)
            pPool_->batchMutex.lock();
    }
    ~BatchLock()
    {
        if (pPool_ != nullptr)
            pPool_->batchMutex.unlock();
    }
    BatchLock(const BatchLock&) = delete;
    BatchLock& operator=(const BatchLock&) = delete;

private:
    WorkerPool* pPool_;
};

}  // namespace

int32_t vnc_workersSlots()
{
    WorkerPool& pool = workerPool();
    BatchLock batch(pool);
    vnc_startWorkers(pool);
    return pool.threadCount + 1;
}

void vnc_workersRun(const VncJob* jobs, int32_t count)
{
    if (count <= 0)
        return;
    if (runningSlot >= 0) {
        // A job's own batch: run on its slot, one job after the other.
        const int32_t slot = runningSlot;
        for (int32_t i = 0; i < count; ++i)
            jobs[i].run(jobs[i].context, slot);
        return;
    }
    WorkerPool& pool = workerPool();
    BatchLock batch(pool);
    vnc_startWorkers(pool);
    if (count == 1 || pool.threadCount == 0) {
        for (int32_t i = 0; i < count; ++i)
            vnc_runJob(jobs[i], 0);
        return;
    }
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.jobs = jobs;
    pool.count = count;
    pool.next = 0;
    pool.done = 0;
    ++pool.generation;
    pool.wake.notify_all();
    vnc_takeJobs(pool, lock, 0);
    pool.finished.wait(lock, [&] { return pool.done == pool.count; });
    pool.jobs = nullptr;
    pool.count = 0;
    pool.next = 0;
    pool.done = 0;
}

void vnc_workersConfigure(int32_t slots)
{
    WorkerPool& pool = workerPool();
    BatchLock batch(pool);
    vnc_joinWorkers(pool);
    pool.configured = slots < 0 ? 0 : (slots > VNC_WORKERS_MAX ? VNC_WORKERS_MAX : slots);
}

void vnc_workersStop()
{
    WorkerPool& pool = workerPool();
    BatchLock batch(pool);
    vnc_joinWorkers(pool);
}

void vnc_workersHold()
{
    if (holdDepth++ > 0 || runningSlot >= 0)
        return;
    workerPool().batchMutex.lock();
    holdLocked = true;
}

void vnc_workersRelease()
{
    if (holdDepth <= 0 || --holdDepth > 0 || !holdLocked)
        return;
    holdLocked = false;
    workerPool().batchMutex.unlock();
}
