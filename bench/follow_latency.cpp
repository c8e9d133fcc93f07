// The live follower's computation per frame: the time from the moment a
// live frame's last sample arrives to the moment its estimate is known
// (spectrum, features, the feeder's steps, the frontier read), over a
// generated performance followed against a generated reference, in
// process, a hop of samples at a time as a sound card would hand them over.
//
//   build/bench/follow-latency [SECONDS]   (default 120 s of music a side)
//
// Prints the median, 99th percentile and largest time per frame in
// microseconds, beside the hop, and the whole latency of a line: half a
// window (the frame's time is its centre) plus one hop (the card's buffer)
// plus the computation.

#include "AnalysisSettings.h"
#include "FollowOptions.h"
#include "Follower.h"
#include "HostSpectrum.h"
#include "Synth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    const int rate = 44100;
    const int notes = int(seconds / 0.3);
    const std::vector<testaudio::Note> tune = testaudio::makeTune(3, notes, 0.3, 0.5);
    const std::vector<float> reference = testaudio::render(tune, rate, seconds, testaudio::Timbre::Bright);
    const std::vector<float> live = testaudio::render(
        testaudio::retime(tune, [](double t) { return 0.5 + 0.9 * t; }), rate, seconds,
        testaudio::Timbre::Mellow);

    const duetto::follow::AnalysisSettings settings =
        duetto::follow::analysisSettings(rate, duetto::follow::followDefaults(), "reference");
    std::vector<std::vector<double>> features;
    {
        duetto::SpectrumStream stream(settings.blockSamples, settings.stepSamples,
                                           duetto::HostSpectrum::Transform::HostSdk);
        FeatureExtractor extractor(settings.extractor);
        FeatureConditioner conditioner(settings.conditioner);
        auto onFrame = [&](const float *s, int64_t) {
            features.push_back(conditioner.process(extractor.process(s)));
        };
        stream.push(reference.data(), reference.size(), onFrame);
        stream.finish(onFrame);
    }
    // --no-search: without the searches for repeats and skips; --paced:
    // the live audio a hop at a time as it would arrive, not as fast as it
    // goes (the searches run while the follower waits).
    duetto::follow::EstimateRule rule;
    bool paced = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-search") rule.searchFrames = 0;
        if (std::string(argv[i]) == "--paced") paced = true;
    }
    duetto::follow::Follower follower(settings, std::move(features), false, rule);
    duetto::SpectrumStream stream(settings.blockSamples, settings.stepSamples,
                                       duetto::HostSpectrum::Transform::HostSdk);
    double sink = 0;
    auto onFrame = [&](const float *s, int64_t) { sink += follower.follow(s); };

    std::vector<double> micros;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    for (size_t at = 0; at + settings.stepSamples <= live.size(); at += settings.stepSamples) {
        if (paced) {
            std::this_thread::sleep_until(begin + std::chrono::duration<double>(double(at) / rate));
        }
        const Clock::time_point start = Clock::now();
        const int64_t before = stream.framesOut();
        stream.push(live.data() + at, settings.stepSamples, onFrame);
        const Clock::time_point end = Clock::now();
        if (stream.framesOut() > before) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    const double hopMs = settings.hopSec() * 1000.0;
    const double halfWindowMs = duetto::HostSpectrum::timeShiftSec(settings.blockSamples, rate) * 1000.0;
    const double medianUs = micros[micros.size() / 2];
    const double p99Us = micros[size_t(double(micros.size()) * 0.99)];
    std::printf("%zu frames of %.0f s at %d Hz (checksum %.0f, %ld jumps)\n", micros.size(), seconds, rate, sink,
                follower.jumps());
    std::printf("per frame: median %.0f us, p99 %.0f us, max %.0f us; hop %.1f ms\n",
                medianUs, p99Us, micros.back(), hopMs);
    std::printf("latency of a line: half a window %.1f ms + one hop %.1f ms + %.2f ms = %.1f ms (p99 %.1f ms)\n",
                halfWindowMs, hopMs, medianUs / 1000.0, halfWindowMs + hopMs + medianUs / 1000.0,
                halfWindowMs + hopMs + p99Us / 1000.0);
    return 0;
}
