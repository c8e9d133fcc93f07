// Writes the recordings the listening-page test plays, from the test
// synthesizer: the tune as REF (44.1 kHz 16-bit WAV), a 1.25 times slower
// performance (22.05 kHz FLAC) and a faster stereo one as a 24-bit AIFF,
// a format browsers may not play, so that the page gets a copy of it.
//   make-page-inputs DIR
// Prints the three paths, one a line, REF first.

#include "AudioFiles.h"
#include "TestInputs.h"

#include <sndfile.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool convertToAiff24(const std::string &from, const std::string &to)
{
    SF_INFO info {};
    SNDFILE *in = sf_open(from.c_str(), SFM_READ, &info);
    if (!in) return false;
    std::vector<std::vector<float>> channels(size_t(info.channels));
    std::vector<float> frame(size_t(info.channels));
    while (sf_readf_float(in, frame.data(), 1) == 1) {
        for (size_t c = 0; c < frame.size(); ++c) channels[c].push_back(frame[c]);
    }
    sf_close(in);
    tooltest::writeAudioFile(to, channels, info.samplerate, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    return true;
}

}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-page-inputs DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string ref = tooltest::inputPath(dir, tooltest::inputA);
    const std::string slow = tooltest::inputPath(dir, tooltest::slowFlac().file);
    const std::string fast = dir + "/fast-24bit.aiff";
    if (!convertToAiff24(tooltest::inputPath(dir, tooltest::fastStereo().file), fast)) {
        std::fprintf(stderr, "make-page-inputs: cannot write %s\n", fast.c_str());
        return 1;
    }
    std::printf("%s\n%s\n%s\n", ref.c_str(), slow.c_str(), fast.c_str());
    return 0;
}
