#ifndef DUETTO_TEST_WAVFILE_H
#define DUETTO_TEST_WAVFILE_H

#include <string>
#include <vector>

namespace testaudio {

// Writes 16-bit PCM WAV; channels are given separately and padded with
// silence to the longest. Returns false if the file cannot be written.
bool writeWav(const std::string &path, const std::vector<std::vector<float>> &channels, int rate);

// A fresh, empty folder under the build tree for one test's files.
std::string scratchDir(const std::string &name);

}

#endif
