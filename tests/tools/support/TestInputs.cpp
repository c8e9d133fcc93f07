/*
 * Describes the alignment tests' recordings and writes each one when it is first asked for. A
 * Performance joins a file name to the map from A's time to its own; inputPath looks for the file
 * and, if it is absent, has writeInput render it by that name. The same map that places the notes
 * is the one tests compare against, so audio and expected times cannot drift apart.
 */
#include "TestInputs.h"

#include "AudioFiles.h"

#include <sndfile.h>

#include <filesystem>

namespace tooltest {

using testaudio::Note;
using testaudio::Timbre;

const char *const inputA = "a.wav";
const char *const inputA96k = "a-96k.wav";

const Performance &
slowFlac()
{
    // Built on the first call and kept until the program ends, so the reference returned stays
    // valid and does not depend on the order in which other files' statics are set up.
    static const Performance p { "slow-22k.flac", [](double t) { return 1.25 * t; },
                                 "1.25 times slower, 22.05 kHz FLAC" };
    return p;
}

const Performance &
fastStereo()
{
    static const Performance p { "fast-stereo.wav", [](double t) { return 0.8 * t; },
                                 "0.8 times A's durations, stereo" };
    return p;
}

const Performance &
lateStart()
{
    static const Performance p { "late-48k.wav", [](double t) { return t + 1.5; },
                                 "1.5 s of leading silence, 48 kHz" };
    return p;
}

const Performance &
highRate()
{
    static const Performance p { "slow-96k.wav", [](double t) { return 1.1 * t; },
                                 "1.1 times slower, 96 kHz (A at 96 kHz too)" };
    return p;
}

std::vector<double>
onsetsA()
{
    return onsets(testTune());
}

std::vector<double>
pinnedOnsets()
{
    std::vector<double> onsets = onsetsA();
    // Leaves out the last two onsets, 12 of the 14 remaining. The tune must have at least two
    // notes, or the subtraction wraps around.
    onsets.resize(onsets.size() - 2);
    return onsets;
}

namespace {

const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

std::vector<float> rendered(const std::vector<Note> &notes, int rate, double sec)
{
    // Found in testaudio through the type of its Note argument, as retime is below.
    return render(notes, rate, sec, Timbre::Bright);
}

void writeRetimed(const std::string &path, const Performance &p, int rate, int format)
{
    // The length goes through the map too, so the closing silence is stretched with the notes: at
    // 1.25 times, 6 s become 7.5 s.
    writeAudioFile(path, { rendered(retime(testTune(), p.fromA), rate, p.fromA(testTuneSec)) },
                   rate, format);
}

// A new input needs its own branch here: a name that matches none writes nothing, and inputPath
// still returns its path.
void writeInput(const std::string &path, const std::string &name)
{
    if (name == inputA) {
        writeAudioFile(path, { rendered(testTune(), 44100, testTuneSec) }, 44100, wav16);
    } else if (name == inputA96k) {
        writeAudioFile(path, { rendered(testTune(), 96000, testTuneSec) }, 96000, wav16);
    } else if (name == slowFlac().file) {
        writeRetimed(path, slowFlac(), 22050, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    } else if (name == highRate().file) {
        writeRetimed(path, highRate(), 96000, wav16);
    } else if (name == fastStereo().file) {
        // Only the mix of both channels holds the whole tune.
        const auto fast = retime(testTune(), fastStereo().fromA);
        std::vector<Note> left, right;
        // Notes alternate, even indices left and odd ones right, so each channel alone has 7 of
        // the 14.
        for (size_t i = 0; i < fast.size(); ++i) (i % 2 ? right : left).push_back(fast[i]);
        const double sec = fastStereo().fromA(testTuneSec);
        writeAudioFile(path, { rendered(left, 44100, sec), rendered(right, 44100, sec) }, 44100, wav16);
    } else if (name == lateStart().file) {
        writeAudioFile(path, { testaudio::delayed(rendered(testTune(), 48000, testTuneSec), 48000, 1.5) },
                       48000, wav16);
    }
}

}

std::string
inputPath(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name;
    // A file already there is reused as it is, so after a change to the tune or the rendering a
    // folder that is kept between runs must be emptied.
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(dir);
        writeInput(path, name);
    }
    return path;
}

}
