// latency_probe: an RFB viewer (libvncclient, 32-bit pixels) that watches
// for the markers of a latency scene and reports how long they took to
// arrive, with the traffic and the server's CPU time.
//
//   latency_probe --scene NAME --server-pid PID --marks FILE --seconds N
//                 [--label TEXT] [--host A] [--port P]
//                 [--encodings LIST] [--quality Q] [--delays FILE]
//
// LIST is the encodings it offers, in its order of preference (default
// "zlib raw"); --quality Q (0 to 9) also sends the JPEG quality level Q,
// which lets a server use JPEG for "tight".  --delays FILE also writes each
// caught-up marker's delay there, "SEQ MS" a line in microseconds' detail,
// for figures finer than the result line's whole milliseconds.
//
// It connects (retrying for up to 10 s), waits for the first whole picture
// and prints "ready".  SIGUSR1 starts the measurement: the byte count, the
// update count and the server's CPU time are taken from there.  SIGTERM or
// SIGINT ends it: the probe reads the scene's "mark SEQ NS" lines from FILE,
// matches them with the times it decoded each marker and prints one line:
//
//   LABEL SCENE p50 P ms p90 P ms shown S/M caught-up C bytes B (B/mark,
//       B/s) updates U (U/s) cpu C s (C ms/update) [wrong W px 3 s after]
//       [psnr p50 Q dB p10 Q dB over N]
//
// M markers were drawn, S of them were seen themselves, and C were seen
// themselves or followed by a marker that was (see report()); the delays are
// those of the C.  Rates are
// per N seconds of scene; the counts cover the whole measurement.
//
// For the video scenes the probe also compares its picture with what the
// screen shows after the last frame (latency_finalVideoPixel), 3 s after
// that frame was drawn: W pixels differed ("-" when the view is scaled or
// the probe was stopped before).  Their markers are read with the tolerance
// of lossy encodings (latency_videoMarkSeq).  After each update that shows
// a video marker, the picture (the video area, or the whole screen for
// fullvideo, without the marker) is compared with the frame of that number
// as the scene drew it, sampled the way the mirror scales: the median and
// the 10th percentile of those PSNR figures (99 dB = exact) over the N
// updates measured.  A frame shown in pieces (new at the top, old below)
// counts as the error it is.
#include "bench/latency/latency_marks.h"
#include "common/vl_log.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_reduce.h"

#include <linux/tcp.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

struct ProbeOptions {
    LatencyScene scene = LATENCY_NONE;
    std::string host = "127.0.0.1";
    int port = 5901;
    int serverPid = 0;
    std::string marksPath;
    std::string delaysPath;  // none: no file
    std::string label = "server";
    std::string encodings = "zlib raw";
    int quality = -1;  // none sent
    double seconds = 20;
};

// The counters at the start of the measurement, and what was seen since.
struct ProbeState {
    LatencyScene scene;
    int measuring;
    uint64_t updates;    // updates with pixel rectangles, whole session
    int pixelsInUpdate;  // the update being decoded has pixel rectangles
    uint64_t updatesAtStart;
    uint64_t bytesAtStart;
    double cpuAtStart;
    std::map<uint32_t, int64_t> seenNs;  // marker sequence -> first decode time
    int64_t startNs;                     // when the measurement (and the scene) started
    // The picture after the motion stopped (video scenes).
    int64_t lastMarkNs;  // when the scene drew its last frame; 0: not known yet
    uint32_t lastSeq;
    int64_t nextLogReadNs;
    int finalChecked;
    int64_t wrongPixels;       // -1: not compared
    uint32_t lastPointerSeq;   // pointer scene: the last move seen
    std::vector<double> psnr;  // video scenes: per update that showed a marker
};

constexpr int64_t FINAL_CHECK_AFTER_NS = 3000000000LL;

volatile sig_atomic_t startSignalled = 0;
volatile sig_atomic_t stopSignalled = 0;
int stateTag;  // its address keys the client data

void onStart(int) { startSignalled = 1; }
void onStop(int) { stopSignalled = 1; }

void silentLog(const char*, ...) {}

// The library's latest error line, named when the connection ends.
char lastError[256];

void rememberError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(lastError, sizeof lastError, format, args);
    va_end(args);
    const size_t length = std::strlen(lastError);
    if (length > 0 && lastError[length - 1] == '\n')
        lastError[length - 1] = '\0';
}

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t bytesReceived(int sock)
{
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (sock < 0 || getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

// utime + stime of a process, in seconds; -1 when it cannot be read.
double processCpuSeconds(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    char text[1024];
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The command name (field 2) may hold spaces; the fields after it are
    // counted from its closing parenthesis.  utime and stime are fields 14, 15.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr)
        return -1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProbeState* stateOf(rfbClient* client)
{
    return static_cast<ProbeState*>(rfbClientGetClientData(client, &stateTag));
}

// The colour (0xRRGGBB) of the framebuffer pixel that shows the centre of a
// rectangle given in screen coordinates.
uint32_t pixelAtCentre(rfbClient* client, const LatencyRect& r)
{
    const LatencyPoint at = latency_centreInView(r, client->width, client->height);
    if (at.x >= client->width || at.y >= client->height)
        return 0;
    const uint8_t* p = client->frameBuffer + (static_cast<size_t>(at.y) * client->width + at.x) * 4;
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24;
    const rfbPixelFormat& f = client->format;
    return (v >> f.redShift & 0xFF) << 16 | (v >> f.greenShift & 0xFF) << 8 |
           (v >> f.blueShift & 0xFF);
}

void noteMark(ProbeState* state, uint32_t rgb, int64_t now)
{
    const int32_t seq = latency_markSeq(rgb);
    if (seq >= 0)
        state->seenNs.emplace(static_cast<uint32_t>(seq), now);
}

bool isVideoScene(LatencyScene scene)
{
    return scene == LATENCY_VIDEO || scene == LATENCY_FULL_VIDEO;
}

// A video marker carries its frame number modulo 256: it is taken as the
// latest frame with that remainder the scene can have drawn by now (its
// schedule plus a few frames of slack), which is right while the viewer is
// less than 256 frames behind.
int64_t noteVideoMark(ProbeState* state, uint32_t rgb, int64_t now)
{
    const int32_t low = latency_videoMarkSeq(rgb);
    if (low < 0)
        return -1;
    const int64_t drawn = (now - state->startNs) / latency_scenePeriodNs(state->scene) + 8;
    const int64_t seq = drawn - (((drawn - low) % 256) + 256) % 256;
    if (seq >= 0)
        state->seenNs.emplace(static_cast<uint32_t>(seq), now);
    return seq;
}

// The PSNR of the viewer's picture of the video (the area, or the whole
// screen for fullvideo, less the marker) against frame seq as drawn: each
// view pixel is compared with the screen pixel the mirror samples for it
// (nearest neighbour: x * screen width / view width).  The full screen is
// sampled at every second pixel of every second row.
double videoPsnr(rfbClient* client, LatencyScene scene, uint32_t seq)
{
    const bool full = scene == LATENCY_FULL_VIDEO;
    const LatencyRect area = full ? LatencyRect{0, 0, LATENCY_SCREEN_W, LATENCY_SCREEN_H}
                                  : LATENCY_VIDEO_AREA;
    const LatencyRect& mark = full ? LATENCY_FULL_VIDEO_MARK : LATENCY_VIDEO_MARK;
    const int w = client->width;
    const int h = client->height;
    const int step = full ? 2 : 1;
    const rfbPixelFormat& f = client->format;
    std::vector<uint32_t> shown;
    std::vector<uint32_t> drawn;
    const int y0 = static_cast<int>(static_cast<int64_t>(area.y) * h / LATENCY_SCREEN_H);
    const int y1 = static_cast<int>(static_cast<int64_t>(area.y + area.h) * h / LATENCY_SCREEN_H);
    const int x0 = static_cast<int>(static_cast<int64_t>(area.x) * w / LATENCY_SCREEN_W);
    const int x1 = static_cast<int>(static_cast<int64_t>(area.x + area.w) * w / LATENCY_SCREEN_W);
    for (int vy = y0; vy < y1 && vy < h; vy += step) {
        const int sy = static_cast<int>(static_cast<int64_t>(vy) * LATENCY_SCREEN_H / h);
        const uint8_t* row = client->frameBuffer + static_cast<size_t>(vy) * w * 4;
        for (int vx = x0; vx < x1 && vx < w; vx += step) {
            const int sx = static_cast<int>(static_cast<int64_t>(vx) * LATENCY_SCREEN_W / w);
            if (sx < area.x || sy < area.y || sx >= area.x + area.w || sy >= area.y + area.h)
                continue;
            if (sx >= mark.x && sx < mark.x + mark.w && sy >= mark.y && sy < mark.y + mark.h)
                continue;
            const uint8_t* p = row + static_cast<size_t>(vx) * 4;
            shown.push_back(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                            uint32_t(p[3]) << 24);
            const uint32_t rgb = full ? latency_fullVideoPixel(sx, sy, seq)
                                      : latency_videoPixel(sx - area.x, sy - area.y, seq);
            drawn.push_back((rgb >> 16 & 0xFF) << f.redShift | (rgb >> 8 & 0xFF) << f.greenShift |
                            (rgb & 0xFF) << f.blueShift);
        }
    }
    // Both as little-endian 32-bit pixels of the viewer's format.
    ClientPixelFormat format{};
    format.bpp = 32;
    format.trueColour = 1;
    format.depth = 24;
    format.redMax = f.redMax;
    format.greenMax = f.greenMax;
    format.blueMax = f.blueMax;
    format.redShift = f.redShift;
    format.greenShift = f.greenShift;
    format.blueShift = f.blueShift;
    const int32_t n = static_cast<int32_t>(shown.size());
    return vnc_psnr(format, reinterpret_cast<const uint8_t*>(drawn.data()), n * 4,
                    reinterpret_cast<const uint8_t*>(shown.data()), n * 4, n, 1);
}

// The pointer scene: the pointer's left edge on the line's row gives the
// move's number modulo the line's positions; the move is the first one
// with that number after the last move seen (a viewer never lags a whole
// line, 4 s, behind).
void notePointer(ProbeState* state, rfbClient* client, int64_t now)
{
    const int y = LATENCY_POINTER_Y + LATENCY_POINTER_SIZE / 2;
    if (client->width != LATENCY_SCREEN_W || y >= client->height)
        return;  // 1:1 mirrors only
    const rfbPixelFormat& f = client->format;
    for (int x = LATENCY_POINTER_X; x < client->width; ++x) {
        const uint8_t* p = client->frameBuffer + (static_cast<size_t>(y) * client->width + x) * 4;
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                           uint32_t(p[3]) << 24;
        const uint32_t rgb = (v >> f.redShift & 0xFF) << 16 | (v >> f.greenShift & 0xFF) << 8 |
                             (v >> f.blueShift & 0xFF);
        if (rgb != LATENCY_POINTER_COLOUR)
            continue;
        const int offset = x - LATENCY_POINTER_X;
        if (offset % LATENCY_POINTER_STEP != 0)
            return;
        const uint32_t residue = static_cast<uint32_t>(offset / LATENCY_POINTER_STEP);
        const uint32_t positions = LATENCY_POINTER_POSITIONS;
        const uint32_t seq = state->lastPointerSeq +
                             (residue + positions - state->lastPointerSeq % positions) % positions;
        state->lastPointerSeq = seq;
        state->seenNs.emplace(seq & 0xFFFF, now);
        return;
    }
}

void onRectangle(rfbClient* client, int, int, int, int) { stateOf(client)->pixelsInUpdate = 1; }

// Looks at every marker position after each update.
void onFinishedUpdate(rfbClient* client)
{
    ProbeState* state = stateOf(client);
    const int64_t now = monotonicNs();
    if (state->pixelsInUpdate)
        ++state->updates;
    state->pixelsInUpdate = 0;
    if (!state->measuring || client->frameBuffer == nullptr)
        return;
    switch (state->scene) {
    case LATENCY_QUIET:
        noteMark(state, pixelAtCentre(client, LATENCY_QUIET_MARK), now);
        break;
    case LATENCY_TYPING:
        for (uint32_t cell = 0; cell < LATENCY_TYPING_COLS * LATENCY_TYPING_LINES; ++cell)
            noteMark(state, pixelAtCentre(client, latency_typingCell(cell)), now);
        break;
    case LATENCY_VIDEO:
    case LATENCY_FULL_VIDEO: {
        const LatencyRect& mark = state->scene == LATENCY_VIDEO ? LATENCY_VIDEO_MARK
                                                                : LATENCY_FULL_VIDEO_MARK;
        const int64_t seq = noteVideoMark(state, pixelAtCentre(client, mark), now);
        // Until the scene ends: the picture after it is judged by the final check.
        if (seq >= 0 && state->lastMarkNs == 0)
            state->psnr.push_back(videoPsnr(client, state->scene, static_cast<uint32_t>(seq)));
        break;
    }
    case LATENCY_POINTER:
        notePointer(state, client, now);
        break;
    default:
        break;
    }
}

rfbClient* connectProbe(const ProbeOptions& options, ProbeState* state)
{
    const int64_t giveUp = monotonicNs() + 10000000000LL;
    while (!stopSignalled) {
        rfbClient* client = rfbGetClient(8, 3, 4);  // 32-bit true colour
        if (client == nullptr)
            return nullptr;
        rfbClientSetClientData(client, &stateTag, state);
        client->serverHost = strdup(options.host.c_str());
        client->serverPort = options.port;
        client->appData.encodingsString = options.encodings.c_str();
        // The quality level goes out with "tight" when JPEG is enabled.
        client->appData.enableJPEG = options.quality >= 0 ? TRUE : FALSE;
        if (options.quality >= 0)
            client->appData.qualityLevel = options.quality;
        client->canHandleNewFBSize = TRUE;
        client->GotFrameBufferUpdate = onRectangle;
        client->FinishedFrameBufferUpdate = onFinishedUpdate;
        client->connectTimeout = 5;
        // The library gives up ("Connection timed out") once its waits for
        // more bytes of a message add up to this limit, and with 10 s the
        // full-screen video over a 20 or 50 Mbit/s link ended the connection
        // after some 10 s of large updates trickling in.  The limit only
        // guards against a server that stops in mid-message.
        client->readTimeout = 600;
        int argc = 0;
        if (rfbInitClient(client, &argc, nullptr))
            return client;
        // rfbInitClient has released the client.
        if (monotonicNs() >= giveUp)
            break;
        usleep(200000);
    }
    vl_log("latency_probe: cannot connect to %s:%d\n", options.host.c_str(), options.port);
    return nullptr;
}

// "mark SEQ NS" lines of the scene program; *pDone tells whether its "done"
// line (the scene's end) is there too.
std::vector<std::pair<uint32_t, int64_t>> readMarks(const std::string& path, int* pDone = nullptr)
{
    std::vector<std::pair<uint32_t, int64_t>> marks;
    if (pDone != nullptr)
        *pDone = 0;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return marks;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned seq = 0;
        long long ns = 0;
        if (std::sscanf(line, "mark %u %lld", &seq, &ns) == 2)
            marks.emplace_back(seq, ns);
        else if (pDone != nullptr && std::strncmp(line, "done", 4) == 0)
            *pDone = 1;
    }
    std::fclose(file);
    return marks;
}

// Pixels of the viewer's picture that differ from the screen's after the
// last frame; -1 when the view is not the screen's size.
int64_t countWrongPixels(rfbClient* client, LatencyScene scene, uint32_t lastSeq)
{
    if (client->frameBuffer == nullptr || client->width != LATENCY_SCREEN_W ||
        client->height != LATENCY_SCREEN_H)
        return -1;
    const rfbPixelFormat& f = client->format;
    int64_t wrong = 0;
    for (int y = 0; y < LATENCY_SCREEN_H; ++y) {
        const uint8_t* row = client->frameBuffer + static_cast<size_t>(y) * LATENCY_SCREEN_W * 4;
        for (int x = 0; x < LATENCY_SCREEN_W; ++x) {
            const uint8_t* p = row + static_cast<size_t>(x) * 4;
            const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                               uint32_t(p[3]) << 24;
            const uint32_t rgb = (v >> f.redShift & 0xFF) << 16 | (v >> f.greenShift & 0xFF) << 8 |
                                 (v >> f.blueShift & 0xFF);
            wrong += rgb != latency_finalVideoPixel(scene, x, y, lastSeq);
        }
    }
    return wrong;
}

// Once the scene has drawn its last video frame (its "done" line is in the
// log), compares the picture 3 s after that frame.
void checkFinalPicture(rfbClient* client, const ProbeOptions& options, ProbeState* state,
                       int64_t now)
{
    if (!state->measuring || state->finalChecked || !isVideoScene(state->scene))
        return;
    if (state->lastMarkNs == 0) {
        const int64_t sceneEnd = state->startNs + static_cast<int64_t>(options.seconds * 1e9);
        if (now < sceneEnd || now < state->nextLogReadNs)
            return;
        state->nextLogReadNs = now + 250000000;
        int done = 0;
        const auto marks = readMarks(options.marksPath, &done);
        if (!done)
            return;
        if (marks.empty()) {
            state->finalChecked = 1;
            return;
        }
        state->lastSeq = marks.back().first;
        state->lastMarkNs = marks.back().second;
    }
    if (now < state->lastMarkNs + FINAL_CHECK_AFTER_NS)
        return;
    state->wrongPixels = countWrongPixels(client, state->scene, state->lastSeq);
    state->finalChecked = 1;
}

// Nearest-rank percentile of sorted values; 0 for none.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

void report(const ProbeOptions& options, const ProbeState& state, uint64_t bytes, uint64_t updates,
            double cpu)
{
    // A marker's delay runs until the viewer showed it or any later marker:
    // a marker overwritten before the server looked is still caught up with
    // by the next update.  Markers never caught up with have no delay.
    const auto marks = readMarks(options.marksPath);
    std::vector<double> delaysMs;
    size_t seenCount = 0;
    int64_t caughtUpNs = INT64_MAX;
    FILE* delaysFile = options.delaysPath.empty() ? nullptr
                                                  : std::fopen(options.delaysPath.c_str(), "w");
    for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) {
        const uint32_t key = isVideoScene(state.scene) ? mark->first : mark->first & 0xFFFF;
        auto seen = state.seenNs.find(key);
        if (seen != state.seenNs.end()) {
            ++seenCount;
            caughtUpNs = std::min(caughtUpNs, seen->second);
        }
        if (caughtUpNs != INT64_MAX) {
            delaysMs.push_back(static_cast<double>(caughtUpNs - mark->second) / 1e6);
            if (delaysFile != nullptr)
                std::fprintf(delaysFile, "%u %.3f\n", mark->first, delaysMs.back());
        }
    }
    if (delaysFile != nullptr)
        std::fclose(delaysFile);
    std::sort(delaysMs.begin(), delaysMs.end());
    char delays[64] = "p50 - ms p90 - ms";
    if (!delaysMs.empty())
        std::snprintf(delays, sizeof delays, "p50 %.0f ms p90 %.0f ms", percentile(delaysMs, 50),
                      percentile(delaysMs, 90));
    char perMark[32] = "-";
    if (!marks.empty())
        std::snprintf(perMark, sizeof perMark, "%.0f", static_cast<double>(bytes) / marks.size());
    static const char* const sceneNames[] = {"quiet",     "typing",  "video", "still",
                                             "fullvideo", "pointer", "-"};
    char wrong[64] = "";
    if (isVideoScene(state.scene)) {
        if (state.wrongPixels >= 0)
            std::snprintf(wrong, sizeof wrong, " wrong %lld px 3 s after",
                          static_cast<long long>(state.wrongPixels));
        else
            std::snprintf(wrong, sizeof wrong, " wrong - px 3 s after");
    }
    char psnr[64] = "";
    if (isVideoScene(state.scene)) {
        std::vector<double> sorted = state.psnr;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty())
            std::snprintf(psnr, sizeof psnr, " psnr - over 0");
        else
            std::snprintf(psnr, sizeof psnr, " psnr p50 %.1f dB p10 %.1f dB over %zu",
                          percentile(sorted, 50), percentile(sorted, 10), sorted.size());
    }
    vl_log("%-8s %-6s %s shown %zu/%zu caught-up %zu bytes %llu (%s/mark, %.0f/s) updates %llu "
           "(%.1f/s) cpu %.2f s (%.1f ms/update)%s%s\n",
           options.label.c_str(), sceneNames[state.scene], delays, seenCount, marks.size(),
           delaysMs.size(), static_cast<unsigned long long>(bytes), perMark,
           static_cast<double>(bytes) / options.seconds, static_cast<unsigned long long>(updates),
           static_cast<double>(updates) / options.seconds, cpu,
           updates ? cpu * 1000.0 / static_cast<double>(updates) : 0.0, wrong, psnr);
}

bool parseOptions(int argc, char** argv, ProbeOptions* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* arg = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(arg, "--scene") == 0)
            options->scene = latency_sceneByName(value);
        else if (std::strcmp(arg, "--server-pid") == 0)
            options->serverPid = std::atoi(value);
        else if (std::strcmp(arg, "--marks") == 0)
            options->marksPath = value;
        else if (std::strcmp(arg, "--seconds") == 0)
            options->seconds = std::atof(value);
        else if (std::strcmp(arg, "--label") == 0)
            options->label = value;
        else if (std::strcmp(arg, "--host") == 0)
            options->host = value;
        else if (std::strcmp(arg, "--port") == 0)
            options->port = std::atoi(value);
        else if (std::strcmp(arg, "--encodings") == 0)
            options->encodings = value;
        else if (std::strcmp(arg, "--quality") == 0)
            options->quality = std::atoi(value);
        else if (std::strcmp(arg, "--delays") == 0)
            options->delaysPath = value;
        else
            return false;
    }
    return argc % 2 == 1 && options->scene != LATENCY_NONE && options->serverPid > 0 &&
           options->seconds > 0 && options->quality <= 9;
}

}  // namespace

int main(int argc, char** argv)
{
    ProbeOptions options;
    if (!parseOptions(argc, argv, &options)) {
        vl_log(
            "usage: latency_probe --scene quiet|typing|video|fullvideo|still|pointer --server-pid PID "
            "--marks FILE --seconds N [--label TEXT] [--host A] [--port P] "
            "[--encodings LIST] [--quality 0-9] [--delays FILE]\n");
        return 2;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onStart;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The library's own lines would mix with the result; a refused connect
    // while the server is starting is retried.
    rfbClientLog = silentLog;
    rfbClientErr = rememberError;

    ProbeState state{};
    state.scene = options.scene;
    state.wrongPixels = -1;
    rfbClient* client = connectProbe(options, &state);
    if (client == nullptr)
        return 1;
    // From here on the library's lines are the ones that explain an end.
    lastError[0] = '\0';
    rfbClientLog = rememberError;

    int ready = 0;
    const char* failure = nullptr;
    while (!stopSignalled) {
        if (!ready && state.updates > 0) {
            vl_log("ready %dx%d\n", client->width, client->height);
            ready = 1;
        }
        if (ready && startSignalled && !state.measuring) {
            state.bytesAtStart = bytesReceived(client->sock);
            state.updatesAtStart = state.updates;
            state.cpuAtStart = processCpuSeconds(options.serverPid);
            state.startNs = monotonicNs();
            state.measuring = 1;
        }
        checkFinalPicture(client, options, &state, monotonicNs());
        const int waiting = WaitForMessage(client, 50000);
        if (waiting < 0 && errno == EINTR)
            continue;  // SIGUSR1 or the stop signal
        if (waiting < 0) {
            failure = "wait failed";
            break;
        }
        if (waiting > 0 && !HandleRFBServerMessage(client)) {
            failure = "server closed the connection";
            break;
        }
    }
    if (failure != nullptr)
        vl_log("latency_probe: %s%s%s%s\n", failure, lastError[0] ? " (" : "", lastError,
               lastError[0] ? ")" : "");
    if (state.measuring) {
        const double cpu = processCpuSeconds(options.serverPid) - state.cpuAtStart;
        report(options, state, bytesReceived(client->sock) - state.bytesAtStart,
               state.updates - state.updatesAtStart, cpu);
    }
    rfbClientCleanup(client);
    return failure == nullptr && state.measuring ? 0 : 1;
}
