// Reduction of an area in motion before compression, for viewers that take
// zlib or raw rectangles: square blocks of pixels replaced by their average
// and colour channels cut to fewer levels.  The result is ordinary pixels in
// the viewer's format, so the viewer decodes it as any other rectangle;
// deflate finds the repeated pixels and the repeated rows, which is where
// the saving comes from.  A PSNR measure compares a reduced picture with the
// exact one.
#pragma once

#include <cstdint>

// The viewer's pixel format (vnc/vnc_engine.h).
struct ClientPixelFormat;

// One reduction: blocks of block x block pixels (1, 2, 4 or 8) get their
// average colour, and each channel keeps 2^channelBits levels (8 or more
// keeps a channel of up to 255 as it is).
struct VncReduction {
    int32_t block;
    int32_t channelBits;
};

// The steps in order, step 0 exact and each further step coarser:
//   0: 1x1, all levels      1: 1x1, 6 bits      2: 2x2, 6 bits
//   3: 4x4, 5 bits          4: 8x8, 4 bits
constexpr int32_t VNC_REDUCE_STEPS = 5;

// The reduction of a step; steps outside 0..VNC_REDUCE_STEPS-1 are clamped.
VncReduction vnc_reduceStep(int32_t step);

// Reduces in place a rectangle of width x height pixels in format (true
// colour, 8, 16 or 32 bits per pixel, either byte order), whose rows start
// stride bytes apart.  originX, originY are the rectangle's place on the
// screen: blocks lie on multiples of the block size in screen coordinates,
// so that neighbouring rectangles reduced apart meet without seams.  A block
// cut by the rectangle's edge averages the pixels inside.  Bits of a pixel
// outside the three channels come out 0.  A step 0 reduction changes nothing.
void vnc_reduceRect(const ClientPixelFormat& format, const VncReduction& reduction, uint8_t* pixels,
                    int32_t stride, int32_t width, int32_t height, int32_t originX,
                    int32_t originY);

// What vnc_psnr returns for identical pictures.
constexpr double VNC_PSNR_EXACT = 99.0;

// Peak signal to noise ratio in dB of picture b against picture a, both
// width x height pixels in format with their own row strides: each channel
// is scaled to 0..255 and the mean squared error is taken over the three
// channels of every pixel.  VNC_PSNR_EXACT when they are the same (or the
// rectangle is empty); never more than that.
double vnc_psnr(const ClientPixelFormat& format, const uint8_t* a, int32_t strideA,
                const uint8_t* b, int32_t strideB, int32_t width, int32_t height);
