// The worker pool: every job of a batch runs once, on a slot of the
// configured count, and no two jobs share a slot while they run.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vnc/vnc_workers.h"

namespace {

// Each job writes what it saw into its own record and into counters shared by the whole pool, and
// the tests read both once vnc_workersRun has returned. A job marks its slot busy, computes for a
// while and clears the mark, so a second job on that slot in the meantime counts as an overlap.
// The slot count is set through a free function rather than on an object, so the tests set it back
// to 0 when they are done.
struct PoolRecord {
    std::atomic<int32_t> busy[VNC_WORKERS_MAX];
    std::atomic<int32_t> overlaps;
};

struct JobRecord {
    PoolRecord* pPool;
    int32_t runs;
    int32_t slot;
    uint64_t sum;  // work of its own, so that jobs overlap in time
};

void recordJob(void* context, int32_t slot)
{
    JobRecord& job = *static_cast<JobRecord*>(context);
    ++job.runs;
    job.slot = slot;
    // The slot is recorded before this check, so a bad one still fails the range checks of the
    // test, but never indexes busy.
    if (slot < 0 || slot >= VNC_WORKERS_MAX)
        return;
    // exchange reads the old mark and sets the new one in one step, so when two jobs enter
    // together exactly one of them sees 0.
    if (job.pPool->busy[slot].exchange(1) != 0)
        ++job.pPool->overlaps;
    uint64_t h = static_cast<uint64_t>(slot) + 1;
    for (int i = 0; i < 200000; ++i)
        h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    job.sum = h;
    job.pPool->busy[slot].store(0);
}

struct BatchCase {
    const char* name;
    int32_t slots;
    int32_t jobs;
};

const BatchCase batchCases[] = {
    {"one_slot_many_jobs", 1, 37},    {"two_slots_one_job", 2, 1},
    {"two_slots_many_jobs", 2, 64},   {"four_slots_three_jobs", 4, 3},
    {"four_slots_many_jobs", 4, 101}, {"two_slots_no_job", 2, 0},
};

class WorkerBatchTest : public testing::TestWithParam<BatchCase> {
protected:
    void TearDown() override { vnc_workersConfigure(0); }
};

TEST_P(WorkerBatchTest, EveryJobRunsOnceOnItsOwnSlot)
{
    const BatchCase& c = GetParam();
    vnc_workersConfigure(c.slots);
    EXPECT_EQ(vnc_workersSlots(), c.slots);
    PoolRecord pool{};
    // Two batches in a row: the threads wait for the next one in between.
    for (int round = 0; round < 2; ++round) {
        // The records get their full number before the jobs take pointers to them; growing the
        // vector later would leave those pointers dangling.
        std::vector<JobRecord> records(static_cast<size_t>(c.jobs), JobRecord{&pool, 0, -1, 0});
        std::vector<VncJob> jobs;
        for (JobRecord& r : records)
            jobs.push_back({recordJob, &r});
        vnc_workersRun(jobs.data(), c.jobs);
        for (const JobRecord& r : records) {
            EXPECT_EQ(r.runs, 1);
            EXPECT_GE(r.slot, 0);
            EXPECT_LT(r.slot, c.slots);
            EXPECT_NE(r.sum, 0u);
        }
        if (c.jobs == 1) {
            EXPECT_EQ(records[0].slot, 0) << "a batch of one runs on the caller";
        }
    }
    EXPECT_EQ(pool.overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, WorkerBatchTest, testing::ValuesIn(batchCases),
                         [](const testing::TestParamInfo<BatchCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The default slot count, as the pool counts cores: the CPUs this thread may
// run on (its affinity mask), at most VNC_WORKERS_MAX.
int32_t defaultSlots()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::clamp<int32_t>(CPU_COUNT(&set), 1, VNC_WORKERS_MAX);
}

// The first count CPUs of the thread's affinity mask.
cpu_set_t firstCpus(const cpu_set_t& allowed, int32_t count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&set) < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &set);
    }
    return set;
}

TEST(WorkerPoolTest, SlotsFollowTheCoresByDefaultAndAreBounded)
{
    vnc_workersConfigure(0);
    EXPECT_EQ(vnc_workersSlots(), defaultSlots());
    vnc_workersConfigure(VNC_WORKERS_MAX + 5);
    EXPECT_EQ(vnc_workersSlots(), VNC_WORKERS_MAX);
    // Stopped threads start again with the next batch.
    vnc_workersStop();
    PoolRecord pool{};
    std::vector<JobRecord> records(8, JobRecord{&pool, 0, -1, 0});
    std::vector<VncJob> jobs;
    for (JobRecord& r : records)
        jobs.push_back({recordJob, &r});
    vnc_workersRun(jobs.data(), 8);
    for (const JobRecord& r : records)
        EXPECT_EQ(r.runs, 1);
    vnc_workersConfigure(0);
}

// The cores counted are those the process may use (taskset, a container's
// CPU set), not those the machine has.
TEST(WorkerPoolTest, DefaultSlotsFollowTheAffinityMask)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int32_t available = CPU_COUNT(&allowed);
    for (int32_t cpus = 1; cpus <= std::min(available, VNC_WORKERS_MAX + 1); ++cpus) {
        SCOPED_TRACE(cpus);
        const cpu_set_t narrowed = firstCpus(allowed, cpus);
        ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        vnc_workersConfigure(0);
        EXPECT_EQ(vnc_workersSlots(), std::min(cpus, VNC_WORKERS_MAX));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    vnc_workersConfigure(0);
    EXPECT_EQ(vnc_workersSlots(), std::min(available, VNC_WORKERS_MAX));
}

void setFlag(void* context, int32_t) { static_cast<std::atomic<int32_t>*>(context)->store(1); }

// A thread that holds the pool runs its own batches, nested holds included;
// another thread's batch waits until the last hold is released.
TEST(WorkerPoolTest, HeldPoolRunsOnlyTheHoldersBatches)
{
    vnc_workersConfigure(2);
    vnc_workersHold();
    vnc_workersHold();
    std::atomic<int32_t> otherRan{0};
    std::thread other([&] {
        const VncJob job = {setFlag, &otherRan};
        vnc_workersRun(&job, 1);
    });
    PoolRecord pool{};
    std::vector<JobRecord> records(6, JobRecord{&pool, 0, -1, 0});
    std::vector<VncJob> jobs;
    for (JobRecord& r : records)
        jobs.push_back({recordJob, &r});
    vnc_workersRun(jobs.data(), 6);
    for (const JobRecord& r : records)
        EXPECT_EQ(r.runs, 1);
    vnc_workersRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(otherRan.load(), 0) << "one hold is left";
    vnc_workersRelease();
    other.join();
    EXPECT_EQ(otherRan.load(), 1);
    vnc_workersConfigure(0);
}

}  // namespace
