// accuracy-baseline A.wav B.wav
//
// Aligns B to A with the chroma / cosine / full-matrix DTW recipe and prints
// the path as duetto-align does: the header "time_a_sec,time_b_sec", then one
// row per path point, seconds from the start of each file. Both files must
// have the same sample rate; channels are mixed down.

#include "ChromaDtw.h"

#include <sndfile.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool readMono(const std::string &path, std::vector<float> &samples, int &rate)
{
    SF_INFO info {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        std::cerr << "accuracy-baseline: cannot read " << path << ": " << sf_strerror(nullptr) << "\n";
        return false;
    }
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    samples.assign(size_t(got), 0.0f);
    for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[size_t(i) * info.channels + c];
        samples[size_t(i)] = sum / float(info.channels);
    }
    rate = info.samplerate;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: accuracy-baseline A.wav B.wav\n";
        return 2;
    }
    std::vector<float> a, b;
    int rateA = 0, rateB = 0;
    if (!readMono(argv[1], a, rateA) || !readMono(argv[2], b, rateB)) return 1;
    if (rateA != rateB) {
        std::cerr << "accuracy-baseline: sample rates differ (" << rateA << " and " << rateB << " Hz)\n";
        return 1;
    }
    std::printf("time_a_sec,time_b_sec\n");
    for (const auto &p : accuracy::alignChromaDtw(a, b, rateA)) std::printf("%.6f,%.6f\n", p.first, p.second);
    return 0;
}
