#include "ListeningPage.h"

#include "Aligner.h"
#include "AudioInput.h"
#include "Failure.h"
#include "LabelFile.h"
#include "OutputFile.h"
#include "PageAssets.h"
#include "PageAudio.h"
#include "ParallelJobs.h"
#include "PluginDiagnostics.h"
#include "Progress.h"
#include "ScoreAudio.h"
#include "ScoreBeats.h"
#include "TextEscapes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

namespace duetto {

namespace {

namespace fs = std::filesystem;

// Bars in each row's waveform overview: enough for a wide window at full
// resolution.
const size_t overviewBins = 1600;

// The tempo curve: its window, and at most this many points across REF.
const double tempoWindowSec = 4.0;
const double tempoMinStepSec = 0.05;
const size_t tempoMaxPoints = 2000;

struct Recording {
    std::string path;
    std::string role;          // "REF" or "OTHER", for messages
    std::string name;          // the file name, shown on the page
    double durationSec = 0;
    int format = 0;            // libsndfile's format of the file
    std::shared_ptr<const Score> score;   // a MIDI file's, which the page plays rendered

    std::string url;           // the audio the page plays, from the page's folder
    std::string copyPath;      // a playable copy to write beside the page, if needed
    std::unique_ptr<OutputFile> copyFile;
    EncodedAudio audio;        // the copy's bytes, or the audio embedded in the page
    std::vector<uint8_t> overview;
};

std::string fileNameOf(const std::string &path)
{
    const std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

// Where path really is: its symbolic links and those of its folders
// followed, as a browser opening it finds it.
fs::path realPath(const std::string &path)
{
    const std::string resolved = fileIdentity(path).resolvedPath;
    return resolved.empty() ? fs::absolute(path).lexically_normal() : fs::path(resolved);
}

// A relative URL of path seen from folder (a real path): every byte but the
// unreserved ones and "/" percent-encoded, so that spaces, "#", "?" and "%"
// in file names survive.
std::string relativeUrl(const fs::path &folder, const std::string &path)
{
    const fs::path target = realPath(path);
    fs::path relative = target.lexically_relative(folder);
    if (relative.empty()) relative = target;
    std::string url;
    for (const char c : relative.generic_string()) {
        const unsigned char u = (unsigned char)c;
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(u));
            url += escaped;
        }
    }
    return url;
}

// "PAGE-STEM.NAME-STEM.flac" beside the page, with "-2", "-3"... added when
// two recordings share a name or the name is a recording itself.
std::string copyPathFor(const fs::path &page, const Recording &recording, const InputFiles &inputs,
                        std::set<std::string> &taken)
{
    const std::string base = (page.parent_path() / (page.stem().string() + "." +
                              fs::path(recording.path).stem().string())).string();
    for (int n = 1;; ++n) {
        const std::string path = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".flac";
        if (taken.count(path) || !inputs.overwrittenBy(path).empty()) continue;
        taken.insert(path);
        return path;
    }
}

// Opens every recording, so that one that cannot be read is named before
// any work, and takes what the page tells of it.
std::vector<Recording> probeRecordings(const Options &options)
{
    std::vector<Recording> recordings(options.recordings.size());
    for (size_t i = 0; i < recordings.size(); ++i) {
        Recording &r = recordings[i];
        r.path = options.recordings[i];
        r.role = i == 0 ? "REF" : "OTHER";
        r.name = fileNameOf(r.path);
        const AudioInput input(r.path, r.role);
        r.durationSec = input.durationSec();
        r.format = input.fileFormat();
        r.score = input.score();
    }
    // Recordings of one name in different folders are told apart by their paths.
    for (Recording &r : recordings) {
        const size_t same = size_t(std::count_if(recordings.begin(), recordings.end(),
            [&r](const Recording &o) { return fileNameOf(o.path) == fileNameOf(r.path); }));
        if (same > 1) r.name = r.path;
    }
    return recordings;
}

// A recording given twice (by one path or two) makes two rows of one file.
std::vector<std::string> sameFileWarnings(const std::vector<Recording> &recordings)
{
    std::vector<std::string> warnings;
    for (size_t i = 1; i < recordings.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (!sameFile(fileIdentity(recordings[i].path), fileIdentity(recordings[j].path))) continue;
            warnings.push_back(quoted(recordings[i].path) + " is " + quoted(recordings[j].path) +
                               " again: the page shows one file in two rows");
            break;
        }
    }
    return warnings;
}

// What the page is made from: the recordings and the labels files.
InputFiles pageInputs(const Options &options)
{
    InputFiles inputs;
    for (const std::string &path : options.recordings) inputs.add(path, "the recording " + quoted(path));
    for (const std::string &path : options.labelFiles) inputs.add(path, "the labels file " + quoted(path));
    return inputs;
}

// Decides where each recording's audio comes from, opening the copies to
// be written beside the page. Their URLs lead from the folder the page
// really is in, which a browser opening it by any path finds.
void planAudio(const Options &options, const InputFiles &inputs, std::vector<Recording> &recordings)
{
    const fs::path folder = realPath(options.pagePath).parent_path();
    std::set<std::string> taken;
    for (Recording &r : recordings) {
        if (options.embedAudio) continue;
        if (browserPlays(r.format)) {
            r.url = relativeUrl(folder, r.path);
            continue;
        }
        r.copyPath = copyPathFor(fs::path(options.pagePath), r, inputs, taken);
        r.copyFile.reset(new OutputFile(r.copyPath));
        r.url = relativeUrl(folder, r.copyPath);
    }
}

void prepareAudio(const Options &options, Recording &r)
{
    r.overview = waveformOverview(r.path, r.role, overviewBins, options.allowTruncated);
    if (options.embedAudio) {
        r.audio = embeddableAudio(r.path, r.role, r.format, options.allowTruncated);
    } else if (r.copyFile) {
        r.audio = flacCopy(r.path, r.role, options.allowTruncated);
    }
}

// Seconds to the microsecond, without trailing zeros.
void appendSeconds(std::string &out, double sec)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", sec);
    std::string number(text);
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
    out += number == "-0" ? "0" : number;
}

void appendTimeMap(std::string &out, const TimeMap &map)
{
    out += "{\"from\":[";
    for (size_t i = 0; i < map.knots().size(); ++i) {
        if (i) out += ',';
        appendSeconds(out, map.knots()[i].key);
    }
    out += "],\"to\":[";
    for (size_t i = 0; i < map.knots().size(); ++i) {
        if (i) out += ',';
        appendSeconds(out, map.knots()[i].value);
    }
    out += "],\"limit\":";
    appendSeconds(out, map.limitSec());
    out += '}';
}

// The tempo of the other recording relative to REF along REF: REF's
// seconds over the other's across a window centred on each point (cut
// short at the ends), above 1 where the other plays faster; null where the
// other stands still.
void appendTempo(std::string &out, const TimeMap &fromRef, double refSec)
{
    const double step = std::max(tempoMinStepSec, refSec / double(tempoMaxPoints));
    out += "{\"stepSec\":";
    appendSeconds(out, step);
    out += ",\"values\":[";
    for (size_t k = 0; double(k) * step <= refSec; ++k) {
        const double t = double(k) * step;
        const double from = std::max(0.0, t - tempoWindowSec / 2);
        const double to = std::min(refSec, t + tempoWindowSec / 2);
        const double otherSec = fromRef(to) - fromRef(from);
        if (k) out += ',';
        if (otherSec > 1e-6 && to > from) {
            char text[32];
            std::snprintf(text, sizeof text, "%.4f", (to - from) / otherSec);
            out += text;
        } else {
            out += "null";
        }
    }
    out += "]}";
}

// The labels of every file, in REF's time, as the page's columns: their
// starts, ends and texts, each a JSON array in the order of the files.
struct PageLabels {
    std::string starts;
    std::string ends;
    std::string texts;
    size_t count = 0;

    void add(const Label &label) {
        const char *comma = count++ ? "," : "";
        starts += comma;
        appendSeconds(starts, label.startSec);
        ends += comma;
        appendSeconds(ends, label.endSec);
        texts += comma;
        texts += jsonString(label.text);
    }
};

// A score as REF: its beats, and every other recording's tempo at each of
// them in the score's beats a minute (null where it stands still), for the
// chart of tempo over bars. Nothing for a score without beats (SMPTE time).
void appendScoreBeats(std::string &out, const Score &score, const std::vector<Alignment> &alignments)
{
    std::vector<ScoreBeat> beats;
    try {
        beats = score.beats();
    } catch (const Failure &) {
        return;
    }
    std::string secs, bars, counts;
    for (size_t i = 0; i < beats.size(); ++i) {
        const char *comma = i ? "," : "";
        secs += comma;
        appendSeconds(secs, beats[i].sec);
        bars += comma + std::to_string(beats[i].bar);
        counts += comma + std::to_string(beats[i].beat);
    }
    out += ",\"beats\":{\"sec\":[" + secs + "],\"bar\":[" + bars + "],\"beat\":[" + counts + "],\"bpm\":[null";
    for (const Alignment &a : alignments) {
        const TimeMap fromRef(a, false);
        out += ",[";
        const std::vector<BeatTiming> timings = beatTimings(beats, [&fromRef](double sec) { return fromRef(sec); });
        for (size_t i = 0; i < timings.size(); ++i) {
            if (i) out += ',';
            if (std::isnan(timings[i].bpm)) {
                out += "null";
            } else {
                char text[32];
                std::snprintf(text, sizeof text, "%.3f", timings[i].bpm);
                out += text;
            }
        }
        out += ']';
    }
    out += "]}";
}

std::string pageData(const std::vector<Recording> &recordings, const std::vector<Alignment> &alignments,
                     const PageLabels &labels)
{
    std::string out = "{\"versions\":[";
    for (size_t i = 0; i < recordings.size(); ++i) {
        const Recording &r = recordings[i];
        out += i ? ",{" : "{";
        out += "\"name\":";
        out += jsonString(r.name);
        out += ",\"duration\":";
        appendSeconds(out, r.durationSec);
        out += ",\"audio\":";
        if (r.url.empty()) {
            out += "null";
        } else {
            out += jsonString(r.url);
        }
        out += ",\"overview\":\"" + base64(std::string(r.overview.begin(), r.overview.end())) + "\"}";
    }
    out += "],\"maps\":[null";
    for (const Alignment &a : alignments) {
        out += ",{\"fromRef\":";
        appendTimeMap(out, TimeMap(a, false));
        out += ",\"toRef\":";
        appendTimeMap(out, TimeMap(a, true));
        out += '}';
    }
    out += "],\"tempo\":[null";
    for (const Alignment &a : alignments) {
        out += ',';
        appendTempo(out, TimeMap(a, false), recordings[0].durationSec);
    }
    // Labels are in REF's time; the page maps them onto every row.
    out += "],\"labels\":{\"start\":[" + labels.starts + "],\"end\":[" + labels.ends + "],\"text\":[" +
           labels.texts + "]},\"tempoWindowSec\":";
    appendSeconds(out, tempoWindowSec);
    if (recordings[0].score) appendScoreBeats(out, *recordings[0].score, alignments);
    out += '}';
    // Inside a script element "</script" must not appear; "<" only occurs
    // within strings here, where \u003c stands for it.
    std::string safe;
    for (const char c : out) {
        if (c == '<') safe += "\\u003c"; else safe += c;
    }
    return safe;
}

void fillSlot(std::string &page, const std::string &slot, const std::string &content)
{
    const size_t at = page.find(slot);
    if (at == std::string::npos) throw Failure("the page template has no slot " + slot);
    page.replace(at, slot.size(), content);
}

std::string pageText(const std::vector<Recording> &recordings, const std::vector<Alignment> &alignments,
                     const PageLabels &labels)
{
    std::string title = "Duetto: " + recordings[0].name;
    for (size_t i = 1; i < recordings.size(); ++i) title += (i + 1 == recordings.size() ? " and " : ", ") + recordings[i].name;

    std::string audio;
    for (size_t i = 0; i < recordings.size(); ++i) {
        if (!recordings[i].url.empty()) continue;
        audio += "<script type=\"application/octet-stream\" id=\"duetto-audio-" + std::to_string(i) +
                 "\" data-mime=\"" + recordings[i].audio.mime + "\">" + base64(recordings[i].audio.bytes) +
                 "</script>\n";
    }
    // Slots are filled from the last in the template to the first, so that
    // no text put in is searched again.
    std::string page = pageassets::html();
    fillSlot(page, "@SCRIPT@", pageassets::script());
    fillSlot(page, "@AUDIO@", audio);
    fillSlot(page, "@DATA@", pageData(recordings, alignments, labels));
    fillSlot(page, "@STYLE@", pageassets::style());
    fillSlot(page, "@TITLE@", escapedForXml(title));
    return page;
}

// Runs the work of the page on the threads: every recording's overview and
// audio, every alignment to REF. The first failure, in the order of the
// recordings, is thrown once all are done.
std::vector<Alignment> alignAndPrepare(const Options &options, std::vector<Recording> &recordings)
{
    const size_t n = recordings.size();
    std::vector<Alignment> alignments(n - 1);
    std::vector<std::string> errors(2 * n - 1);
    ProgressBar bar(options.progress, "aligned");
    std::atomic<size_t> finished(0);
    runInParallel(errors.size(), options.jobs, [&](size_t task) {
        try {
            if (task < n) {
                prepareAudio(options, recordings[task]);
            } else {
                const size_t other = task - n + 1;
                PluginDiagnostics::setThreadLabel(recordings[other].name + ":");
                alignments[other - 1] = alignNarrowFirst(recordings[0].path, recordings[other].path,
                                                         options.parameters, options.zoneWidthGiven,
                                                         ProgressFunction(), options.allowTruncated,
                                                         options.refine);
            }
        } catch (...) {
            errors[task] = currentErrorMessage();
        }
        bar.update(double(++finished), double(errors.size()));
    });
    bar.finish();
    for (const std::string &e : errors) {
        if (!e.empty()) throw Failure(e);
    }
    for (const Alignment &a : alignments) {
        for (const std::string &warning : a.warnings) printError("warning: " + warning);
    }
    return alignments;
}

std::string megabytes(size_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1e6);
    return text;
}

}

int
writeListeningPage(const Options &options)
{
    const InputFiles inputs = pageInputs(options);
    inputs.refuseOverwriting(options.pagePath, "--html " + quoted(options.pagePath));
    std::vector<Recording> recordings = probeRecordings(options);
    PageLabels labels;
    std::vector<std::string> warnings = sameFileWarnings(recordings);
    for (const std::string &path : options.labelFiles) {
        const LabelFile file = LabelFile::read(path, options.labelsFormat);
        file.forEachLabel([&labels](const Label &label) { labels.add(label); });
        warnings.insert(warnings.end(), file.warnings().begin(), file.warnings().end());
    }
    // Opened before the work, so that a folder that cannot be written fails at once.
    OutputFile page(options.pagePath);
    planAudio(options, inputs, recordings);
    for (const std::string &warning : warnings) printError("warning: " + warning);

    const std::vector<Alignment> alignments = alignAndPrepare(options, recordings);
    const std::string text = pageText(recordings, alignments, labels);

    for (const Recording &r : recordings) {
        if (!r.copyFile) continue;
        r.copyFile->commit(r.audio.bytes);
        printError(quoted(r.path) + (r.score ? " is a MIDI score: the page plays its rendering, "
                                               : " may not play in a browser: the page plays a FLAC copy, ") +
                   quoted(r.copyPath));
    }
    page.commit(text);
    if (text.size() > pageWarningBytes) {
        size_t audioBytes = 0;
        for (const Recording &r : recordings) audioBytes += r.url.empty() ? r.audio.bytes.size() * 4 / 3 : 0;
        const std::string what = audioBytes > text.size() / 2 ? "with the audio inside"
                                 : "with " + std::to_string(labels.count) + " labels";
        printError("warning: the page " + quoted(options.pagePath) + " is " + megabytes(text.size()) + " " +
                   what + "; browsers may be slow to open it");
    }
    return ExitSuccess;
}

}
