// One zlib stream per connection, compressed on every core: see
// vnc_deflate_parallel.h.
//
// Each slot of the worker pool keeps one raw-deflate z_stream for the life of
// the process; a block resets it, sets the level, primes it with the
// dictionary and deflates into a buffer of its own.  The blocks' buffers are
// kept between calls (they only grow), and the caller appends them to the
// output in order once the batch is done.
#include "vnc/vnc_deflate_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/vl_log.h"
#include "vnc/vnc_workers.h"

namespace {

constexpr int32_t VNC_DEFLATE_MIN_BLOCK = 64 * 1024;

// A slot's compressor: raw deflate, full window, the level and strategy it
// was last set to.
struct SlotCompressor {
    z_stream zs;
    int32_t ready;
    int32_t level;
    int32_t strategy;
};

// One block of a call: its input and dictionary, and where its output goes.
struct DeflateBlock {
    const uint8_t* in;
    size_t length;
    const uint8_t* dictionary;
    size_t dictionaryLength;
    int32_t level;
    int32_t strategy;
    std::vector<uint8_t>* pOut;
    int64_t written;  // bytes in *pOut, or -1 when deflate failed
};

struct DeflateShared {
    std::mutex mutex;  // one call at a time uses the blocks and compressors
    SlotCompressor slots[VNC_WORKERS_MAX] = {};
    std::vector<std::vector<uint8_t>> blockOut;
    std::vector<DeflateBlock> blocks;
    std::vector<VncJob> jobs;

    ~DeflateShared()
    {
        for (SlotCompressor& c : slots) {
            if (c.ready)
                deflateEnd(&c.zs);
        }
    }
};

DeflateShared& deflateShared()
{
    static DeflateShared shared;
    return shared;
}

// One call's hold on the compressors: the worker pool first, then the shared
// mutex, the one order every caller keeps (see vnc_workers.h).  Inside a job
// the pool is held by the job's batch already.
class DeflateLock {
public:
    explicit DeflateLock(DeflateShared& shared) : shared_(shared)
    {
        vnc_workersHold();
        shared_.mutex.lock();
    }
    ~DeflateLock()
    {
        shared_.mutex.unlock();
        vnc_workersRelease();
    }
    DeflateLock(const DeflateLock&) = delete;
    DeflateLock& operator=(const DeflateLock&) = delete;

private:
    DeflateShared& shared_;
};

// Room for one block's output: above zlib's own worst case for stored
// data, plus the sync flush.
size_t vnc_blockBound(size_t n) { return n + (n >> 3) + (n >> 6) + 64; }

// The zlib header for a level: deflate with a 32 KB window, the level
// class in FLEVEL, no preset dictionary, check bits so that the 16-bit value
// is a multiple of 31.
void vnc_zlibHeader(int32_t level, uint8_t header[2])
{
    const uint32_t flevel = level <= 1 ? 0 : (level <= 5 ? 1 : (level == 6 ? 2 : 3));
    const uint32_t cmf = 0x78;
    uint32_t flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    header[0] = static_cast<uint8_t>(cmf);
    header[1] = static_cast<uint8_t>(flg);
}

// Runs on a pool slot: deflates one block with its slot's compressor.
void vnc_deflateBlockJob(void* context, int32_t slot)
{
    DeflateBlock& b = *static_cast<DeflateBlock*>(context);
    SlotCompressor& c = deflateShared().slots[slot];
    b.written = -1;
    if (!c.ready) {
        memset(&c.zs, 0, sizeof c.zs);
        if (deflateInit2(&c.zs, b.level, Z_DEFLATED, -15, 9, b.strategy) != Z_OK)
            return;
        c.ready = 1;
        c.level = b.level;
        c.strategy = b.strategy;
    } else if (deflateReset(&c.zs) != Z_OK) {
        return;
    }
    // After a reset nothing is pending, so deflateParams only changes the
    // settings; it must come before the dictionary, which is hashed with
    // the level's parameters.
    if (b.level != c.level || b.strategy != c.strategy) {
        if (deflateParams(&c.zs, b.level, b.strategy) != Z_OK)
            return;
        c.level = b.level;
        c.strategy = b.strategy;
    }
    if (b.dictionaryLength > 0 &&
        deflateSetDictionary(&c.zs, b.dictionary, static_cast<uInt>(b.dictionaryLength)) != Z_OK)
        return;
    const size_t room = vnc_blockBound(b.length);
    if (b.pOut->size() < room)
        b.pOut->resize(room);
    c.zs.next_in = const_cast<Bytef*>(b.in);
    c.zs.avail_in = static_cast<uInt>(b.length);
    c.zs.next_out = b.pOut->data();
    c.zs.avail_out = static_cast<uInt>(room);
    const int result = deflate(&c.zs, Z_SYNC_FLUSH);
    // Output that filled the room may be missing part of the flush.
    if (result != Z_OK || c.zs.avail_in != 0 || c.zs.avail_out == 0)
        return;
    b.written = static_cast<int64_t>(room - c.zs.avail_out);
}

int32_t vnc_clampLevel(int32_t level) { return level < 0 ? 0 : (level > 9 ? 9 : level); }

}  // namespace

void vnc_deflateStart(VncDeflateStream* pStream, int32_t level)
{
    pStream->level = vnc_clampLevel(level);
    pStream->strategy = Z_DEFAULT_STRATEGY;
    pStream->blockBytes = VNC_DEFLATE_BLOCK_BYTES;
    pStream->headerSent = 0;
    pStream->window.clear();
}

void vnc_deflateRestart(VncDeflateStream* pStream)
{
    pStream->headerSent = 0;
    pStream->window.clear();
}

void vnc_deflateEnd(VncDeflateStream* pStream)
{
    pStream->headerSent = 0;
    std::vector<uint8_t>().swap(pStream->window);
}

size_t vnc_deflateBound(const VncDeflateStream* pStream, size_t length)
{
    const size_t blockBytes = std::max<size_t>(pStream->blockBytes, VNC_DEFLATE_MIN_BLOCK);
    const size_t blocks = length / blockBytes + 1;
    return 2 + length + (length >> 3) + (length >> 6) + 64 * blocks;
}

namespace {

// Deflates in[0..length) on the pool into the shared blocks.  Returns the
// bytes the piece takes on the wire (header included on a first call), or
// -1 when deflate failed.  Called with the shared mutex held.
int64_t vnc_deflateBlocks(DeflateShared& shared, const VncDeflateStream* pStream, const uint8_t* in,
                          size_t length)
{
    // Cut into blocks of equal size (the last may be shorter): how the input
    // is cut depends on its length and the stream's settings only, never on
    // the core count, so the bytes are the same on every machine.
    const size_t blockBytes = std::max<size_t>(pStream->blockBytes, VNC_DEFLATE_MIN_BLOCK);
    size_t count = 1;
    if (length >= 2 * blockBytes)
        count = (length + blockBytes - 1) / blockBytes;
    const size_t step = (length + count - 1) / count;

    if (shared.blockOut.size() < count)
        shared.blockOut.resize(count);
    shared.blocks.resize(count);
    shared.jobs.resize(count);
    for (size_t i = 0; i < count; ++i) {
        DeflateBlock& b = shared.blocks[i];
        const size_t start = std::min(i * step, length);
        b.in = in + start;
        b.length = std::min(step, length - start);
        if (i == 0) {
            // What the viewer's inflate window holds: the end of the input
            // of earlier calls.
            b.dictionary = pStream->window.data();
            b.dictionaryLength = pStream->window.size();
        } else {
            // step >= 64 KB, so the input before this block fills a window.
            b.dictionary = in + start - VNC_DEFLATE_WINDOW_BYTES;
            b.dictionaryLength = VNC_DEFLATE_WINDOW_BYTES;
        }
        b.level = vnc_clampLevel(pStream->level);
        b.strategy = pStream->strategy;
        b.pOut = &shared.blockOut[i];
        b.written = -1;
        shared.jobs[i] = {vnc_deflateBlockJob, &b};
    }
    vnc_workersRun(shared.jobs.data(), static_cast<int32_t>(count));

    int64_t total = pStream->headerSent ? 0 : 2;
    for (size_t i = 0; i < count; ++i) {
        if (shared.blocks[i].written < 0) {
            vl_log("vnc: deflate failed on a block of %zu bytes\n", shared.blocks[i].length);
            return -1;
        }
        total += shared.blocks[i].written;
    }
    return total;
}

// Writes the header (first call) and the blocks to dst, which has room for
// what vnc_deflateBlocks returned, and moves the stream on past the input.
void vnc_deflateEmit(DeflateShared& shared, VncDeflateStream* pStream, const uint8_t* in,
                     size_t length, uint8_t* dst)
{
    if (!pStream->headerSent) {
        vnc_zlibHeader(vnc_clampLevel(pStream->level), dst);
        dst += 2;
        pStream->headerSent = 1;
    }
    for (const DeflateBlock& b : shared.blocks) {
        memcpy(dst, b.pOut->data(), static_cast<size_t>(b.written));
        dst += b.written;
    }
    // The new window: the last 32 KB of everything compressed so far.
    std::vector<uint8_t>& window = pStream->window;
    if (length >= static_cast<size_t>(VNC_DEFLATE_WINDOW_BYTES)) {
        window.assign(in + length - VNC_DEFLATE_WINDOW_BYTES, in + length);
    } else {
        window.insert(window.end(), in, in + length);
        if (window.size() > static_cast<size_t>(VNC_DEFLATE_WINDOW_BYTES))
            window.erase(window.begin(),
                         window.end() - static_cast<ptrdiff_t>(VNC_DEFLATE_WINDOW_BYTES));
    }
}

}  // namespace

int64_t vnc_deflateCompress(VncDeflateStream* pStream, const uint8_t* in, size_t length,
                            std::vector<uint8_t>* pOut)
{
    DeflateShared& shared = deflateShared();
    DeflateLock lock(shared);
    const int64_t total = vnc_deflateBlocks(shared, pStream, in, length);
    if (total < 0)
        return -1;
    const size_t at = pOut->size();
    pOut->resize(at + static_cast<size_t>(total));
    vnc_deflateEmit(shared, pStream, in, length, pOut->data() + at);
    return total;
}

int64_t vnc_deflateCompressTo(VncDeflateStream* pStream, const uint8_t* in, size_t length,
                              uint8_t* out, size_t outRoom)
{
    DeflateShared& shared = deflateShared();
    DeflateLock lock(shared);
    const int64_t total = vnc_deflateBlocks(shared, pStream, in, length);
    if (total < 0 || static_cast<size_t>(total) > outRoom)
        return -1;
    vnc_deflateEmit(shared, pStream, in, length, out);
    return total;
}
