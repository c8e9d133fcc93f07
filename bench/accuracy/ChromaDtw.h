#ifndef DUETTO_ACCURACY_CHROMADTW_H
#define DUETTO_ACCURACY_CHROMADTW_H

#include "AccuracyScore.h"

#include <array>
#include <vector>

// The offline alignment recipe that Duetto is measured against: chroma
// features from a short-time Fourier transform, cosine distance between
// frames, and dynamic time warping over the full distance matrix, traced back
// from the last frame pair to the first. It stores one byte per cell of the
// matrix, so its memory grows with the product of the two lengths.
namespace accuracy {

using Chroma = std::array<double, 12>;   // pitch classes from C; unit length or all zero

struct ChromaDtwParameters {
    double windowSec = 0.0929;    // analysis window, rounded up to a power of two samples
    int hopDivisor = 4;           // hop = window / hopDivisor samples
    double lowestHz = 55.0;       // bins below are left out
    double highestHz = 5000.0;    // bins above are left out
    double silenceRms = 1e-4;     // frames quieter than this (full scale 1) have no chroma
};

// Window and hop in samples for the given rate.
int chromaWindowSize(double rate, const ChromaDtwParameters &params);
int chromaHopSize(double rate, const ChromaDtwParameters &params);

// One chroma vector per hop, frame i centred on sample i * hop (the signal is
// taken as silent outside its samples). Silent frames are all zero.
std::vector<Chroma> chromaFrames(const std::vector<float> &samples, double rate,
                                 const ChromaDtwParameters &params);

// 1 - cosine similarity; 0 between two silent frames, 1 between a silent and
// a sounding one.
double cosineDistance(const Chroma &x, const Chroma &y);

// The cheapest monotone path from (0, 0) to (last of a, last of b), with
// unit-weight horizontal, vertical and diagonal steps. Returns frame index
// pairs (frame of a, frame of b) from the start.
std::vector<std::pair<int, int>> dtwPath(const std::vector<Chroma> &a, const std::vector<Chroma> &b);

// The whole recipe: the path in seconds (frame centres), A against B.
std::vector<TimePair> alignChromaDtw(const std::vector<float> &a, const std::vector<float> &b,
                                     double rate, const ChromaDtwParameters &params = ChromaDtwParameters());

}

#endif
