// A PipeWire video stream received on PipeWire's own thread: the frames go
// into a FrameMailbox, and an eventfd wakes the loop when a frame has come
// or the stream has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_frames.h"

struct PipeWireStreamState;

class PipeWireStream {
public:
    PipeWireStream() = default;
    ~PipeWireStream() { stop(); }
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to PipeWire over `remoteFd` (taken over; -1: the user's
    // default PipeWire daemon), links a stream to node `node` and waits up
    // to timeoutMs until a video format has been agreed.  False with the
    // cause written; stop() is then still needed to let go of the rest.
    bool connect(int remoteFd, uint32_t node, int32_t timeoutMs, std::string* cause);
    // The agreed frame size.
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Makes the frame images; from then on each frame is copied into them.
    // A producer that sends frames only when its picture changes (a
    // compositor, on a still screen) is asked for one now, and again when
    // the link starts streaming; if none has come 2 s after this call,
    // drain() says so once in the log.
    bool startFrames(std::string* cause);
    // Waits on the caller's thread until a frame has been kept since
    // startFrames, the stream has ended, or FIRST_FRAME_WAIT_MS have passed
    // since startFrames (after that it returns at once).  True when a frame
    // has been kept: the newest frame is then a picture of the screen, not
    // the black one the images start with.
    bool waitFirstFrame();
    // Disconnects and stops PipeWire's thread; frees everything.
    void stop();

    FrameMailbox& frames() { return frames_; }
    // Readable when a frame has come, the stream has ended or no first frame
    // came in time; drain() empties it.
    int32_t eventFd() const { return eventFd_; }
    void drain();
    // "" while the stream runs; once it has ended or changed size for good,
    // the reason.  sizeChanged tells which.
    std::string lostCause(bool* sizeChanged) const;
    // A short text for the diagnostics, e.g. "PipeWire node 42, BGRx".
    std::string describe() const;

    // Called on PipeWire's thread.
    void onFormat(int32_t width, int32_t height, int32_t order, const char* formatName);
    void onProcess();
    void onNodeRemoved(uint32_t id);
    void onEnded(const std::string& why, bool sizeChanged);
    void onStreaming();
    void onFirstFrameLate();

    // How long after startFrames a first frame may take before the log says
    // that none came.
    static constexpr int32_t FIRST_FRAME_WAIT_MS = 2000;
    // Until the first frame comes the producer is asked again this often: a
    // request made before the producer's side of the link streams is lost.
    static constexpr int32_t FIRST_FRAME_ASK_MS = 200;

private:
    void wake();
    void wakeFirstFrameWait();
    void requestFrame();
    void convertChangedRows(const uint8_t* source, int32_t stride, const uint8_t* newest,
                            const CaptureChanges& stale, uint8_t* target, int32_t pitch,
                            CaptureChanges* found);

    PipeWireStreamState* pw_ = nullptr;
    FrameMailbox frames_;
    int32_t eventFd_ = -1;
    uint32_t node_ = 0;
    // Written on PipeWire's thread, read with its loop lock or after the
    // format wait.
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t order_ = CAPTURE_ORDER_BGRX;
    // One of the static format names; read on the loop's thread.
    std::atomic<const char*> formatName_{nullptr};
    bool formatKnown_ = false;
    bool framesOn_ = false;
    // A frame has been kept since startFrames (PipeWire's thread writes it).
    std::atomic<bool> frameKept_{false};
    // waitFirstFrame's wait: woken when the first frame is kept or the
    // stream ends; it ends at the deadline.
    std::mutex firstFrameLock_;
    std::condition_variable firstFrameCame_;
    std::chrono::steady_clock::time_point firstFrameDeadline_{};
    // No frame came in time: set on PipeWire's thread, said by drain().
    std::atomic<bool> firstFrameLate_{false};
    int32_t firstFrameAsks_ = 0;  // requests made by the timer (PipeWire's thread)
    bool firstFrameLateSaid_ = false;
    // Damage of frames that were skipped, for the next frame that is kept.
    CaptureChanges carried_ = {};
    // One converted row, for comparing frames that do not say what changed.
    std::vector<uint8_t> scratch_;
    mutable std::mutex lostLock_;
    std::string lost_;
    bool lostSize_ = false;
};
