// Writes the example pair: one short tune played twice, at 44.1 kHz.
// A is steady at 100 beats a minute in a bright, plucked timbre; B, in a
// mellow organ-like timbre, starts after a second of silence, plays 20%
// slower for the first half and then catches up. Ground truth for every
// note onset goes to onsets.csv (time in A, time in B, seconds).
//
//   duetto-example-pair OUTPUT_DIR

#include "Synth.h"
#include "WavFile.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int rate = 44100;
    const double beatSec = 0.6;
    const int notes = 40;
    const double lengthA = notes * beatSec + 1.0;

    // B's time for a time in A: one second of silence, then 1.2 times
    // slower up to the middle, then 0.9 times A's durations.
    const double half = lengthA / 2;
    auto mapAtoB = [half](double t) {
        return t < half ? 1.0 + 1.2 * t : 1.0 + 1.2 * half + 0.9 * (t - half);
    };

    const auto tuneA = testaudio::makeTune(7, notes, beatSec, 0.2);
    const auto tuneB = testaudio::retime(tuneA, mapAtoB);
    const double lengthB = mapAtoB(lengthA);

    const auto a = testaudio::render(tuneA, rate, lengthA, testaudio::Timbre::Bright);
    const auto b = testaudio::render(tuneB, rate, lengthB, testaudio::Timbre::Mellow);

    if (!testaudio::writeWav(dir + "/a.wav", { a }, rate) ||
        !testaudio::writeWav(dir + "/b.wav", { b }, rate) ||
        !testaudio::writeWav(dir + "/pair.wav", { a, b }, rate)) {
        std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], dir.c_str());
        return 1;
    }

    std::FILE *f = std::fopen((dir + "/onsets.csv").c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "time_a_sec,time_b_sec\n");
    for (size_t i = 0; i < tuneA.size(); ++i) {
        std::fprintf(f, "%.3f,%.3f\n", tuneA[i].onsetSec, tuneB[i].onsetSec);
    }
    std::fclose(f);
    std::printf("Wrote %s/a.wav, b.wav, pair.wav (A left, B right) and onsets.csv\n", dir.c_str());
    return 0;
}
