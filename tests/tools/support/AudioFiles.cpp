/*
 * Turns separate channel buffers into one sound file through libsndfile, and supplies the tune and
 * onset list that the alignment tests share.
 */
#include "AudioFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <stdexcept>

namespace tooltest {

void
writeAudioFile(const std::string &path, const std::vector<std::vector<float>> &channels,
               int rate, int sfFormat)
{
    size_t frames = 0;
    for (const auto &c : channels) frames = std::max(frames, c.size());
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = int(channels.size());
    info.format = sfFormat;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // Starts as silence, so a shorter channel stays padded at its end. Sample i of channel c goes
    // to i * channels + c: in stereo, sample 2 of the second channel lands at index 5.
    std::vector<float> interleaved(frames * channels.size(), 0.0f);
    for (size_t c = 0; c < channels.size(); ++c) {
        for (size_t i = 0; i < channels[c].size(); ++i) interleaved[i * channels.size() + c] = channels[c][i];
    }
    const sf_count_t written = sf_writef_float(file, interleaved.data(), sf_count_t(frames));
    // Closed before the count is checked, so the throw below leaves no handle open.
    sf_close(file);
    if (written != sf_count_t(frames)) throw std::runtime_error("short write to " + path);
}

std::vector<testaudio::Note>
testTune()
{
    return testaudio::makeTune(11, 14, 0.4, 0.3);
}

std::vector<double>
onsets(const std::vector<testaudio::Note> &notes)
{
    std::vector<double> out;
    for (const auto &n : notes) out.push_back(n.onsetSec);
    return out;
}

}
