#ifndef DUETTO_TEST_TESTINPUTS_H
#define DUETTO_TEST_TESTINPUTS_H

#include <functional>
#include <string>
#include <vector>

// The recordings the end-to-end tests align: one short tune (testTune) as
// A, and other performances of it whose time maps from A are known exactly,
// because each is the same note list moved through that map. All use the
// bright timbre, so that the plug-in finds matching note ends too.
namespace tooltest {

struct Performance {
    std::string file;                          // name within the inputs folder
    std::function<double(double)> fromA;       // its time for a time in A, seconds
    std::string what;                          // for messages
};

// A: 44.1 kHz mono 16-bit WAV, 6 s.
extern const char *const inputA;
// A at 96 kHz, the partner of highRate().
extern const char *const inputA96k;

const Performance &slowFlac();       // 1.25 times slower, 22.05 kHz FLAC
const Performance &fastStereo();     // 0.8 times A's durations, 44.1 kHz stereo WAV,
                                     // alternate notes on the left and right channels
const Performance &lateStart();      // same tempo after 1.5 s of silence, 48 kHz WAV
const Performance &highRate();       // 1.1 times slower, 96 kHz, against inputA96k

// dir/name. When name is one of the inputs above and the file is not there
// yet, it is rendered and written first (rendering them all would slow
// every test down).
std::string inputPath(const std::string &dir, const std::string &name);

// Onsets of the tune in A.
std::vector<double> onsetsA();

// The onsets of A whose match the plug-in pins down. It ends the path at
// the last frame of each input whose features carry energy, which after a
// tempo change or lossy coding falls at different moments of the last
// note's decay; that end point pulls the path off the map over the last
// two notes, whatever the tool does, so they are left out of the checks.
std::vector<double> pinnedOnsets();

}

#endif
