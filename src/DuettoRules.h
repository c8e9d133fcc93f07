#ifndef DUETTO_RULES_H
#define DUETTO_RULES_H

#include <cmath>
#include <climits>

/*
 * What the plug-in asks of its input and how it numbers its frames: the
 * figures that the plug-in and the programs that drive it must agree on,
 * kept here once so that no program carries a copy of its own.
 */

// Lowest input sample rate the plug-in works at, Hz.
static const float sampleRateMin = 5000.f;

// Hop between analysis frames, seconds, assumed until the host's step size
// is known, and the step the plug-in prefers. Single precision on purpose:
// every derived figure uses it so.
static const float defaultStepTime = 0.02f;

// The analysis block (FFT) size the plug-in accepts, samples.
static const int blockSizeRequired = 2048;

// The preferred step for a rate, samples: the single-precision product of
// the rate and defaultStepTime, widened, with 0.001 added so that a product
// a hair below an integer still reaches it. A rate that gives no step an int
// can hold (not a number, negative, or far above any audio rate) gives 0,
// which the plug-in refuses.
inline int
stepSizeFor(float inputSampleRate)
{
    const double step = double(defaultStepTime * inputSampleRate) + 0.001;
    if (!(step >= 0.0 && step < double(INT_MAX))) {
        return 0;
    }
    return int(step);
}

// Highest rate whose preferred step fits in half an FFT block (the most a step may
// be), Hz, rounded to a whole number as a reader would quote it: 51200.
inline int
highestFullStepRate()
{
    return int(std::lround(double(blockSizeRequired / 2) / double(defaultStepTime)));
}

// The rate a file is analysed at: its own, halved until the preferred step
// fits in half an FFT block (96 kHz is analysed at 48 kHz). A rate that gives no
// step at all comes back as it is, for the plug-in to refuse.
inline int
analysisRateFor(int fileRateHz)
{
    int rate = fileRateHz;
    while (stepSizeFor(float(rate)) > blockSizeRequired / 2) rate /= 2;
    return rate;
}

// The sample at which frame `frame` starts, counted from the run's first
// FFT block: the frame's time is this many samples at the input rate. In 64
// bits, since a 32-bit product overflows after about 13.5 hours at 44.1 kHz.
inline long
frameStartSample(int stepSize, long frame)
{
    return long(stepSize) * frame;
}

// The plug-in reports a frame's time in seconds as a float, some outputs
// truncated to whole milliseconds: both lose a small part of a step (a
// float's 24 bits keep a 20 ms step within a fifth of it up to 13.5 hours).
// A reported time further than this many steps from every frame is not one
// of the plug-in's frame times.
static const double frameTimeToleranceSteps = 0.25;

// The frame whose time is t seconds at rateHz and stepSize, into frame;
// false, leaving frame alone, when t is not within frameTimeToleranceSteps
// of a frame.
inline bool
frameOfSeconds(double t, double rateHz, double stepSize, long &frame)
{
    const double exact = t * rateHz / stepSize;
    const long nearest = std::lround(exact);
    if (!(std::fabs(exact - double(nearest)) <= frameTimeToleranceSteps)) {
        return false;
    }
    frame = nearest;
    return true;
}

#endif
