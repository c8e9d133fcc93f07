// The live follower's latency, two ways, over a generated performance
// followed against a generated reference.
//
//   build/bench/follow-latency [SECONDS]   (default 120 s of music a side)
//
// In process: the time from the moment a live frame's last sample arrives
// to the moment its estimate is known (spectrum, features, the band's
// steps, the estimate), a hop of samples at a time as a sound card would
// hand them over. Prints the median, 99th percentile and largest time per
// frame in microseconds, beside the hop, and the whole latency of a line:
// half a window (the frame's time is its centre) plus one hop (the card's
// buffer) plus the computation. --no-search leaves out the search for the
// performer after a repeat or a skip (its own thread, every second), to
// tell its share of the time apart; --paced hands the live audio over a hop
// at a time as it would arrive, not as fast as it goes (the searches then
// run while the follower waits).
//
//   build/bench/follow-latency --program build/duetto-follow [--cpu N] [SECONDS]
//
// Through the built program, as a user runs it: raw PCM written to its
// standard input a hop at a time at the pace it would play (after the
// ready line), the lines read from its standard output; a frame's latency
// is from the write that completes its window to the arrival of its line
// (through the program's reading thread, the following and the pipe).
// With --cpu N the program runs on core N alone (taskset), this driver on
// the others. Default 60 s.

#include "AnalysisSettings.h"
#include "FollowOptions.h"
#include "BandExtras.h"
#include "Follower.h"
#include "LiveFollow.h"
#include "HostSpectrum.h"
#include "Synth.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double share)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * share))];
}

// The lines of fd, each with the time it arrived.
void readLines(int fd, std::vector<Clock::time_point> &arrivals, std::mutex &lock)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') arrivals.push_back(now);
        }
    }
}

int throughProgram(const std::string &program, const std::string &cpu, double seconds,
                   const std::vector<float> &reference, const std::vector<float> &live, int rate,
                   const duetto::follow::AnalysisSettings &settings)
{
    char folder[] = "/tmp/follow-latency-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string referencePath = std::string(folder) + "/reference.wav";
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(referencePath.c_str(), SFM_WRITE, &info);
    if (!file) return 1;
    sf_write_float(file, reference.data(), sf_count_t(reference.size()));
    sf_close(file);

    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : { in[0], in[1], out[0], out[1], err[0], err[1] }) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> args;
    if (!cpu.empty()) args = { "/usr/bin/taskset", "-c", cpu };
    for (const char *a : { "--raw-format", "f32" }) args.push_back(a);
    args.insert(args.begin() + (cpu.empty() ? 0 : 3), program);
    args.push_back(referencePath);
    args.push_back("-");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : { in[0], out[1], err[1] }) ::close(fd);
    ::signal(SIGPIPE, SIG_IGN);

    std::mutex lock;
    std::vector<Clock::time_point> lineTimes, errTimes;
    std::thread lines([&] { readLines(out[0], lineTimes, lock); });
    std::thread errors([&] { readLines(err[0], errTimes, lock); });
    // Following starts with the ready line.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!errTimes.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const size_t hop = settings.stepSamples;
    std::vector<Clock::time_point> written;
    const Clock::time_point start = Clock::now();
    for (size_t at = 0; at + hop <= live.size(); at += hop) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(at) / rate)));
        if (::write(in[1], live.data() + at, hop * sizeof(float)) != ssize_t(hop * sizeof(float))) break;
        written.push_back(Clock::now());
    }
    ::close(in[1]);
    lines.join();
    errors.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::unlink(referencePath.c_str());
    ::rmdir(folder);

    // Line n + 1 (after the header) is frame n's, whose window ends in
    // the write of hop number (n hop + block - 1) / hop.
    std::vector<double> millis;
    for (size_t n = 0; n + 1 < lineTimes.size(); ++n) {
        const size_t k = (n * hop + settings.blockSamples - 1) / hop;
        if (k >= written.size()) break;
        millis.push_back(std::chrono::duration<double, std::milli>(lineTimes[n + 1] - written[k]).count());
    }
    if (millis.empty()) return 1;
    std::printf("%zu lines of %.0f s at %d Hz through %s%s%s\n", millis.size(), seconds, rate, program.c_str(),
                cpu.empty() ? "" : " on core ", cpu.c_str());
    std::printf("from the write that completes a frame to its line: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(millis, 0.5), percentile(millis, 0.99), percentile(millis, 1.0));
    return 0;
}

}

int main(int argc, char **argv)
{
    std::string program, cpu;
    double seconds = 0;
    bool noSearch = false;
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--no-search") {
            noSearch = true;
        } else if (a == "--paced") {
            paced = true;
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = argv[++i];
        } else {
            seconds = std::atof(argv[i]);
        }
    }
    if (seconds <= 0) seconds = program.empty() ? 120.0 : 60.0;
    const int rate = 44100;
    const int notes = int(seconds / 0.3);
    const std::vector<testaudio::Note> tune = testaudio::makeTune(3, notes, 0.3, 0.5);
    const std::vector<float> reference = testaudio::render(tune, rate, seconds, testaudio::Timbre::Bright);
    const std::vector<float> live = testaudio::render(
        testaudio::retime(tune, [](double t) { return 0.5 + 0.9 * t; }), rate, seconds,
        testaudio::Timbre::Mellow);

    const duetto::follow::AnalysisSettings settings =
        duetto::follow::analysisSettings(rate, duetto::follow::followDefaults(), "reference");
    if (!program.empty()) return throughProgram(program, cpu, seconds, reference, live, rate, settings);
    // The reference's frames as duetto-follow reads them, and the live
    // frames through its own live step, a hop's samples at a time.
    std::vector<std::vector<double>> features;
    duetto::follow::BandExtras referenceExtras(settings, false);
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
        referenceExtras.push(reference.data(), reference.size());
        referenceExtras.finish();
    }
    duetto::follow::EstimateRule rule;
    if (noSearch) rule.searchFrames = 0;
    duetto::follow::ReferenceFrames frames;
    frames.extras = referenceExtras.all(features.size());
    frames.features = std::move(features);
    duetto::follow::LiveFollow follow(settings, std::move(frames), double(reference.size()) / rate, false, rule);
    double sink = 0;
    long framesOut = 0;
    auto onPosition = [&](double, double referenceSec, double) {
        sink += referenceSec;
        ++framesOut;
    };

    std::vector<double> micros;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    for (size_t at = 0; at + settings.stepSamples <= live.size(); at += settings.stepSamples) {
        if (paced) {
            std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(double(at) / rate)));
        }
        const Clock::time_point start = Clock::now();
        const long before = framesOut;
        follow.push(live.data() + at, settings.stepSamples, onPosition);
        const Clock::time_point end = Clock::now();
        if (framesOut > before) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    const double hopMs = settings.hopSec() * 1000.0;
    const double halfWindowMs = duetto::HostSpectrum::timeShiftSec(settings.blockSamples, rate) * 1000.0;
    const double medianUs = micros[micros.size() / 2];
    const double p99Us = micros[size_t(double(micros.size()) * 0.99)];
    std::printf("%zu frames of %.0f s at %d Hz (checksum %.0f, %ld jumps)\n", micros.size(), seconds, rate, sink,
                follow.follower().jumps());
    std::printf("per frame: median %.0f us, p99 %.0f us, max %.0f us; hop %.1f ms\n",
                medianUs, p99Us, micros.back(), hopMs);
    std::printf("latency of a line: half a window %.1f ms + one hop %.1f ms + %.2f ms = %.1f ms (p99 %.1f ms)\n",
                halfWindowMs, hopMs, medianUs / 1000.0, halfWindowMs + hopMs + medianUs / 1000.0,
                halfWindowMs + hopMs + p99Us / 1000.0);
    return 0;
}
