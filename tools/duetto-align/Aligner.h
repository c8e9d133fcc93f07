#ifndef DUETTO_ALIGN_ALIGNER_H
#define DUETTO_ALIGN_ALIGNER_H

#include "Alignment.h"
#include "HostSpectrum.h"
#include "ParameterTable.h"
#include "Refinement.h"

#include <functional>
#include <memory>
#include <string>

namespace duetto {

class AudioInput;

// Told, now and then, how many seconds of the longer input have been fed
// out of how many.
using ProgressFunction = std::function<void(double doneSec, double totalSec)>;

// Aligns two audio files with the plug-in.
//
// Both files are read as mono (channels averaged) at one analysis rate: A's
// rate, halved until the plug-in's 20 ms step fits in half of its block; B
// (and A, when halved) is resampled to it. The shorter input is padded
// with silence to the longer. Blocks of the plug-in's preferred size, at its
// preferred step, are turned into spectra exactly as the host SDK's
// input-domain adapter turns them (windowed, shifted, transformed), each
// file on a thread of its own while the plug-in aligns, and go to the
// plug-in stamped, as the adapter stamps them, with their start in samples
// from the first plus half a block.
//
// Times: analysis frame n of either file is the block starting at sample
// n × step, and its time is that of the block's centre, n × step / rate
// plus half a block. The plug-in's input is stamped with block centres
// (the adapter's timestamp adjustment), so the plug-in's timestamps, B's
// times, carry that shift while its values, A's times, count from frame 0
// and do not; both are turned back into frame numbers and given by the one
// rule above.
//
// A score is analysed after a lead-in of silence (AudioInput::startWithLeadIn),
// so that the path has room before its first note; the plug-in and the
// refinement see that stream, and the result is given in the score's own
// seconds (withoutLeadIns in Alignment.h): the path starts at the score's
// first frame, and nothing of it lies before.
//
// Throws Failure for unreadable inputs, rates below the plug-in's minimum,
// inputs too long for the plug-in's sample counts, and a plug-in that cannot
// be loaded or finds no path.
//
// Inputs whose alignment cannot mean much (silent, not numbers, far shorter
// than the other, truncated when allowTruncated lets them through) are
// named in the result's warnings.
Alignment alignFiles(const std::string &fileA, const std::string &fileB,
                     const ParameterValues &parameters,
                     const ProgressFunction &progress = ProgressFunction(),
                     bool allowTruncated = false);

// The refinement's frames of both inputs (Refinement.h).
struct RefinementFrames {
    std::unique_ptr<RefinementFeatures> a;
    std::unique_ptr<RefinementFeatures> b;
};

// Aligns two inputs as alignFiles aligns two files, from their first
// sample; their output rates are set here. The result names no files.
// With frames, the refinement's frames of both inputs are made too, at the
// analysis rate, as the inputs are read: frames of the streams, a score's
// lead-in among them, where the result is in the inputs' own times.
Alignment alignInputs(AudioInput &a, AudioInput &b, const ParameterValues &parameters,
                      const ProgressFunction &progress = ProgressFunction(),
                      RefinementFrames *frames = nullptr);

// The transform behind the spectra: the host SDK's own, so that the plug-in
// gets the very bits a host's adapter would give it.
const HostSpectrum::Transform spectrumTransform = HostSpectrum::Transform::HostSdk;

// The zone, in seconds, that the tool tries first when the command line
// sets none: the plug-in's time and memory grow with the zone, and most
// pairs align the same in a narrow one as in a wide one.
const float narrowZoneSec = 10.0f;

// Long pairs are aligned in windows of windowSec of each input, each a run
// of the plug-in of its own, whose band takes memory in proportion to the
// window rather than to the pair: pairs whose longer input (a score's
// lead-in included) lasts more than windowedAboveShare windows, and whose
// lengths are both known. Each window starts on the path of the one
// before, where that has come the window less an overlap (a fifth of the
// window, at least three zones) into either input, and the two paths are
// joined where they meet again, past a quarter of the overlap into the new
// window and before the old one comes within a quarter of the overlap of
// its end (at the new window's start where they do not meet there). Every
// output of the plug-in is joined at the same point. A stretch aligned
// again around a hold may take no more memory than a window.
const double windowSec = 900.0;
const double windowedAboveShare = 4.0 / 3.0;

// Aligns as alignFiles does. When zoneGiven is false and the parameters'
// zone is wider than narrowZoneSec, the pair is aligned with narrowZoneSec,
// and the stretch around each hold of that path that may mean trouble is
// aligned again with the parameters' zone and spliced in. A band can only
// hold a path that lags the ongoing match by less than its zone, so a path
// that holds one input still for half the zone may have lost the other;
// most such holds are no trouble (the other's lead-in, the held input's
// end, a pause or music of the other input the held one lacks). The
// trouble, in every pair of the accuracy benchmark that the narrow zone
// aligned worse, is a hold where the input that moves on has run out of
// sound while the held one has not. On a pair aligned in windows, where a
// path that lost the other input mid-pair can stay lost for the windows
// after (each starts on the path of the one before), a path also counts
// as lost over 20 s of A where it matches A's pitch-class profile to B's
// about as well a few seconds off the path as on it while both inputs
// sound: such a stretch too is aligned again with the parameters' zone
// (on from the largest stretch a window's memory allows with the narrow
// zone, until the new path meets the old one) and kept where its mean
// distance along the path is lower. With refine, the path is then refined
// (see Refinement.h), or kept with a warning saying why it could not be.
Alignment alignNarrowFirst(const std::string &fileA, const std::string &fileB,
                           const ParameterValues &parameters, bool zoneGiven,
                           const ProgressFunction &progress = ProgressFunction(),
                           bool allowTruncated = false, bool refine = true);

// Two inputs of a pair, opened afresh (from their first samples) for each
// run of the plug-in.
struct InputPair {
    std::unique_ptr<AudioInput> a;
    std::unique_ptr<AudioInput> b;
};
using OpenInputs = std::function<InputPair()>;

// alignNarrowFirst for any pair of inputs, open giving them for each run;
// the result names no files.
Alignment alignNarrowFirst(const OpenInputs &open, const ParameterValues &parameters, bool zoneGiven,
                           const ProgressFunction &progress = ProgressFunction(), bool refine = true);


}

#endif
