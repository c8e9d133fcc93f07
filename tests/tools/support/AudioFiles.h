#ifndef DUETTO_TEST_AUDIOFILES_H
#define DUETTO_TEST_AUDIOFILES_H

#include "Synth.h"

#include <string>
#include <vector>

// Test inputs for the aligner: the synthesizer's tunes written in any
// format libsndfile writes.
namespace tooltest {

// Writes channels (padded with silence to the longest) as sfFormat
// (SF_FORMAT_* container | encoding). Throws if libsndfile cannot.
void writeAudioFile(const std::string &path, const std::vector<std::vector<float>> &channels,
                    int rate, int sfFormat);

// The tune all the alignment tests play: 14 notes, one every 0.4 s from
// 0.3 s, 6 s long in all.
std::vector<testaudio::Note> testTune();
const double testTuneSec = 6.0;

// Onset times of the notes, seconds.
std::vector<double> onsets(const std::vector<testaudio::Note> &notes);

}

#endif
