#include "tools/receiver/rcv_viewer.h"

#include "common/vl_log.h"

#include <linux/tcp.h>
#include <png.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct ViewerStats {
    uint64_t updates;                // updates that carried pixels
    int pixelsInUpdate;              // the update being decoded has pixel rectangles
    MallocFrameBufferProc allocate;  // the library's own allocator
};

int g_statsTag;  // its address is the key of the client data
int g_verbose;
int g_errorSeen;  // the library reported an error (not just the server's close)
// Once the stream runs, the library's error lines wait for the end: a stream
// that ends by a Stop (the sender's close, often a reset, then Home) is no
// failure, and its read error is not shown then.
int g_holdErrors;
std::string g_heldErrors;

void quietLog(const char* format, ...)
{
    if (!g_verbose)
        return;
    va_list args;
    va_start(args, format);
    vl_log("viewer: ");
    vl_logV(format, args);
    va_end(args);
}

void errorLog(const char* format, ...)
{
    g_errorSeen = 1;
    va_list args;
    va_start(args, format);
    if (g_holdErrors) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        g_heldErrors += std::string("viewer error: ") + text;
    } else {
        vl_log("viewer error: ");
        vl_logV(format, args);
    }
    va_end(args);
}

ViewerStats* statsOf(rfbClient* client)
{
    return static_cast<ViewerStats*>(rfbClientGetClientData(client, &g_statsTag));
}

// Called for each decoded pixel rectangle; updates made only of
// pseudo-rectangles (cursor, supported messages, ...) never get here.
void onRectangle(rfbClient* client, int, int, int, int) { statsOf(client)->pixelsInUpdate = 1; }

void onFinishedUpdate(rfbClient* client)
{
    ViewerStats* stats = statsOf(client);
    if (stats->pixelsInUpdate)
        ++stats->updates;
    stats->pixelsInUpdate = 0;
}

// The library's allocator leaves the new framebuffer uninitialised; a
// snapshot of a part no update has covered yet shows black instead.
rfbBool allocateFrame(rfbClient* client)
{
    if (!statsOf(client)->allocate(client))
        return FALSE;
    if (client->frameBuffer != nullptr) {
        std::memset(client->frameBuffer, 0,
                    static_cast<size_t>(client->width) * client->height *
                        (client->format.bitsPerPixel / 8));
    }
    return TRUE;
}

uint64_t bytesReceived(int sock)
{
    struct tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (sock < 0 || getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The stream has ended.  A sender that stops closes the stream and then
// sends the Home key, so the Home key is waited for a moment before the end
// is put down to the server.
const char* reasonAfterStreamEnd(volatile sig_atomic_t* stop)
{
    const int64_t until = nowMs() + RCV_HOME_AFTER_CLOSE_MS;
    while (!*stop && nowMs() < until)
        usleep(20000);
    if (*stop == RCV_STOP_HOME)
        return "home key";
    if (*stop)
        return "stopped";
    return g_errorSeen ? "stream error" : "server closed the stream";
}

void writeSnapshot(rfbClient* client, const RcvViewerOptions& options, const ViewerStats& stats,
                   const char* label)
{
    if (options.snapshotPath.empty() || client->frameBuffer == nullptr)
        return;
    if (!rcv_writePng(options.snapshotPath, client->frameBuffer, client->width, client->height,
                      client->format.redShift, client->format.greenShift, client->format.blueShift,
                      client->format.bigEndian)) {
        vl_log("viewer error: snapshot %s not written\n", options.snapshotPath.c_str());
        return;
    }
    vl_log("%s path=%s updates=%llu bytes=%llu frame=%dx%d\n", label, options.snapshotPath.c_str(),
           static_cast<unsigned long long>(stats.updates),
           static_cast<unsigned long long>(bytesReceived(client->sock)), client->width,
           client->height);
}

// libpng reports errors by longjmp to the setjmp here; nothing in this
// frame changes after setjmp, so nothing can be clobbered.
int encodePng(png_structp png, png_infop info, FILE* file, int width, int height, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return 0;
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 1;
}

}  // namespace

int rcv_writePng(const std::string& path, const uint8_t* frame, int width, int height, int redShift,
                 int greenShift, int blueShift, int bigEndian)
{
    if (frame == nullptr || width <= 0 || height <= 0)
        return 0;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        const uint8_t* p = frame + i * 4;
        uint32_t v =
            bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                      : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        rgb[i * 3 + 0] = static_cast<uint8_t>(v >> redShift);
        rgb[i * 3 + 1] = static_cast<uint8_t>(v >> greenShift);
        rgb[i * 3 + 2] = static_cast<uint8_t>(v >> blueShift);
    }
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[y] = rgb.data() + static_cast<size_t>(y) * width * 3;

    std::string temporary = path + ".tmp" + std::to_string(getpid());
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    int ok = info != nullptr && encodePng(png, info, file, width, height, rows.data());
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (std::fclose(file) != 0)
        ok = 0;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0)
        ok = 0;
    if (!ok)
        std::remove(temporary.c_str());
    return ok;
}

int rcv_runViewer(const RcvViewerOptions& options, volatile sig_atomic_t* stop)
{
    g_verbose = options.verbose;
    rfbClientLog = quietLog;
    rfbClientErr = errorLog;

    // 8 bits per sample, 3 samples, 4 bytes per pixel: 32-bit true colour.
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr)
        return 1;
    ViewerStats stats{};
    rfbClientSetClientData(client, &g_statsTag, &stats);
    client->serverHost = strdup(options.host.c_str());
    client->serverPort = options.port;
    client->appData.encodingsString = "zlib raw";
    client->canHandleNewFBSize = TRUE;
    client->GotFrameBufferUpdate = onRectangle;
    client->FinishedFrameBufferUpdate = onFinishedUpdate;
    stats.allocate = client->MallocFrameBuffer;
    client->MallocFrameBuffer = allocateFrame;
    client->connectTimeout = 5;
    // Only bounds a message that stops half way; an idle stream is fine.
    client->readTimeout = 10;

    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {
        // rfbInitClient has released the client.
        vl_log("viewer failed host=%s port=%u\n", options.host.c_str(), options.port);
        return 1;
    }
    vl_log("viewer connected host=%s port=%u frame=%dx%d bpp=%d\n", options.host.c_str(),
           options.port, client->width, client->height, client->format.bitsPerPixel);
    g_holdErrors = 1;

    int64_t nextSnapshot = nowMs() + options.snapshotIntervalMs;
    uint64_t updatesAtLastSnapshot = 0;
    const char* endReason = "closed";
    while (!*stop) {
        int ready = WaitForMessage(client, 100000);
        if (*stop)
            break;
        if (ready < 0) {
            endReason = "wait failed";
            break;
        }
        if (ready > 0 && !HandleRFBServerMessage(client)) {
            endReason = reasonAfterStreamEnd(stop);
            break;
        }
        // The first picture is written as soon as it is complete, later ones
        // every interval while the picture changes.
        int first = updatesAtLastSnapshot == 0 && stats.updates > 0;
        if (first || nowMs() >= nextSnapshot) {
            if (stats.updates != updatesAtLastSnapshot) {
                writeSnapshot(client, options, stats, "snapshot");
                updatesAtLastSnapshot = stats.updates;
            }
            nextSnapshot = nowMs() + options.snapshotIntervalMs;
        }
    }
    if (*stop == RCV_STOP_HOME)
        endReason = "home key";
    else if (*stop)
        endReason = "stopped";
    g_holdErrors = 0;
    if (!*stop)
        vl_log("%s", g_heldErrors.c_str());
    if (stats.updates > 0)
        writeSnapshot(client, options, stats, "snapshot");
    vl_log("viewer ended reason=\"%s\" updates=%llu bytes=%llu frame=%dx%d\n", endReason,
           static_cast<unsigned long long>(stats.updates),
           static_cast<unsigned long long>(bytesReceived(client->sock)), client->width,
           client->height);
    rfbClientCleanup(client);
    return stats.updates > 0 ? 0 : 1;
}
