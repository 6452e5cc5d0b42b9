// One zlib stream per connection, compressed on every core.
//
// A viewer of the zlib encoding hands the data of every rectangle to one
// inflate stream that lives as long as the connection.  Here each call's
// input is cut into blocks that the worker pool deflates at the same time:
// each block is raw deflate primed with the 32 KB of input before it as its
// dictionary (the window the viewer's inflate has at that point) and ends
// with a sync flush, which leaves the output byte-aligned and the stream
// open.  The blocks, in order, after the zlib header sent once at the start,
// read as one ordinary zlib stream.  The stream never ends, so no Adler-32
// trailer is ever sent.
//
// Every call's output is complete: a viewer can inflate it whole before the
// next call, as it does with a rectangle.  The bytes differ from what one
// z_stream would write (block boundaries, per-block match choices); the
// inflated data is the same.
//
// The compressors live with the pool's slots, not with the connection, and
// are reused across calls and connections.  Calls are serialized by one
// mutex, so any thread may make them; a call made from inside a pool job
// runs on that job's slot alone.  A call takes the pool (vnc_workersHold)
// before that mutex, so calls from jobs and from other threads at the same
// time never wait for each other in a circle.  Only the calling thread logs (one line
// when deflate fails); the pool's threads never do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Size of the blocks a large input is cut into, and the least input that is
// cut at all (smaller inputs are one block on the caller).
constexpr int32_t VNC_DEFLATE_BLOCK_BYTES = 128 * 1024;
constexpr int32_t VNC_DEFLATE_WINDOW_BYTES = 32 * 1024;

struct VncDeflateStream {
    int32_t level;                // zlib level for the next calls, 0 to 9
    int32_t strategy;             // Z_DEFAULT_STRATEGY, Z_RLE, ...: for the next calls
    int32_t blockBytes;           // block size; inputs of less than twice this are one block
    int32_t headerSent;           // the two-byte zlib header has gone out
    std::vector<uint8_t> window;  // the last (up to) 32 KB of input so far
};

// Sets up a stream that has sent nothing yet (level 0 to 9; anything else
// is clamped).  Always succeeds: compressors are made on first use.
void vnc_deflateStart(VncDeflateStream* pStream, int32_t level);

// Compresses in[0..length) as the stream's next piece and appends it to
// *pOut (the zlib header first, on the stream's first call).  Returns the
// number of bytes appended, or -1 when deflate failed; on failure nothing is
// appended and the stream is as it was before the call, so the caller may
// send the data another way (raw) and go on using the stream.  length 0
// appends an empty sync-flush block (after the header on a first call).
int64_t vnc_deflateCompress(VncDeflateStream* pStream, const uint8_t* in, size_t length,
                            std::vector<uint8_t>* pOut);

// The same into out[0..outRoom); -1 also when the piece does not fit (the
// stream is then as it was).  vnc_deflateBound gives room that always does.
int64_t vnc_deflateCompressTo(VncDeflateStream* pStream, const uint8_t* in, size_t length,
                              uint8_t* out, size_t outRoom);

// Back to a stream that has sent nothing (the next call sends the header
// again); for a viewer whose inflate stream starts over.
void vnc_deflateRestart(VncDeflateStream* pStream);

// Frees the stream's memory.  The shared compressors stay for other
// streams until the process exits.
void vnc_deflateEnd(VncDeflateStream* pStream);

// The most bytes vnc_deflateCompress can append for length bytes of input
// (header, flush markers and every block's worst case included).
size_t vnc_deflateBound(const VncDeflateStream* pStream, size_t length);
