/*
 * Runs a list of alignment jobs: the list is read and checked as a whole, one shard of it is
 * picked, and its pairs are aligned in parallel. A problem with one line or one pair is stored as
 * text in its BatchJob or JobOutcome instead of being thrown, so the other pairs still run.
 * Workers hand their outcomes to a shared table under one mutex, and from there messages and
 * report lines leave in list order. The list must be checked before it is sharded and before the
 * report is opened, because clashes may lie between shards and opening creates the report file.
 */
#include "Batch.h"

#include "Aligner.h"
#include "Failure.h"
#include "LabelFile.h"
#include "OutputFile.h"
#include "ParallelJobs.h"
#include "PluginDiagnostics.h"
#include "Progress.h"
#include "TextEscapes.h"
#include "TextLines.h"
#include "TextWriters.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace duetto {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Expects pos on the opening quote and leaves it just past the closing one, where splitBatchLine
// goes on. The field comes back without its quotes and escapes: "a \"b\"" gives a "b".
std::string quotedField(const std::string &line, size_t &pos)
{
    std::string field;
    ++pos;   // the opening quote
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            // Without this check "a"b would quietly become two fields, a and b, and shift the ones
            // after it.
            if (pos < line.size() && !isBlank(line[pos])) {
                throw Failure("text straight after a closing quote");
            }
            return field;
        }
        // Both characters are consumed together, so an escaped quote cannot close the field. A
        // quoted path that ends in a backslash therefore has to double it.
        if (c == '\\' && pos + 1 < line.size() && (line[pos + 1] == '"' || line[pos + 1] == '\\')) {
            field += line[pos + 1];
            pos += 2;
            continue;
        }
        field += c;
        ++pos;
    }
    throw Failure("a quote is not closed");
}

// Keeps the trailing slash so that resolved() can simply join: lists/today.txt gives lists/. A
// bare name or standard input gives an empty folder, which leaves relative paths relative to the
// working directory.
std::string folderOf(const std::string &path)
{
    if (path == "-") return "";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// An empty path stays empty; joined to the folder it would name the folder itself.
std::string resolved(const std::string &folder, const std::string &path)
{
    return (path.empty() || path[0] == '/') ? path : folder + path;
}

BatchJob jobFromLine(const std::string &line, int lineNumber, const std::string &folder)
{
    BatchJob job;
    job.lineNumber = lineNumber;
    try {
        const std::vector<std::string> fields = splitBatchLine(line);
        if (fields.size() != 3 && fields.size() != 4) {
            throw Failure("expected three or four fields (A B OUTPUT [LABELS]), found " +
                          std::to_string(fields.size()));
        }
        job.fileA = resolved(folder, fields[0]);
        job.fileB = resolved(folder, fields[1]);
        job.output = resolved(folder, fields[2]);
        if (fields.size() == 4) job.labels = resolved(folder, fields[3]);
    } catch (const Failure &e) {
        // The job keeps its line number but its paths stay empty, and runJob turns the error into
        // a failed outcome.
        job.error = e.what();
    }
    return job;
}

// A key naming the file an identity stands for; empty when it cannot clash.
std::string identityKey(const FileIdentity &id)
{
    // Device and inode catch two names of one file, such as a hard link and its target. Existing
    // things that are not regular files, /dev/null for one, get no key, so several lines may write
    // to them. An output not there yet can only be told by its path.
    if (id.exists) {
        return id.regular ? "inode " + std::to_string(id.device) + ":" + std::to_string(id.inode) : "";
    }
    return id.resolvedPath.empty() ? "" : "path " + id.resolvedPath;
}

// Why the job's output must not be written, or empty: it is one of the
// job's inputs or the list itself.
std::string outputClash(const BatchJob &job, const std::string &listPath)
{
    InputFiles inputs;
    inputs.add(job.fileA, "its input A");
    inputs.add(job.fileB, "its input B");
    inputs.add(listPath, "the batch list");
    if (!job.labels.empty()) inputs.add(job.labels, "its labels file");
    const std::string input = inputs.overwrittenBy(job.output);
    return input.empty() ? "" : "the output " + quoted(job.output) + " is " + input + ": refusing to overwrite it";
}

std::string lineLabel(const BatchJob &job)
{
    return "line " + std::to_string(job.lineNumber) + ":";
}

// What became of one pair.
struct JobOutcome {
    // reportLine uses these values as indexes into its names, so both must keep the same order.
    // Pending also holds back reportInOrder until the pair has finished.
    enum class Status { Pending, Aligned, Failed, Skipped };
    Status status = Status::Pending;
    std::string error;
    std::vector<std::string> warnings;
    // The durations are set only for an aligned pair; the report gives null for the others.
    double durationASec = 0;
    double durationBSec = 0;
    double secondsTaken = 0;
    double peakMemoryMiB = 0;
};

// The high-water mark of the whole process: it never falls from one pair to the next and includes
// pairs running at the same time. Linux counts ru_maxrss in KiB, so 204800 gives 200 MiB.
double peakMemoryMiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Follows symbolic links. A folder, a device or a path that cannot be examined counts as not
// there.
bool existsAlready(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Aligns one pair and writes its output.
JobOutcome runJob(const BatchJob &job, const Options &options)
{
    JobOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    // Comes before the resume test: an output that is also an input does exist, and would
    // otherwise be passed over as skipped instead of reported as failed.
    if (!job.error.empty()) {
        outcome.status = JobOutcome::Status::Failed;
        outcome.error = job.error;
    } else if (options.resume && existsAlready(job.output)) {
        // Outputs are renamed into place only once complete, so one that
        // exists is whole.
        outcome.status = JobOutcome::Status::Skipped;
    } else {
        try {
            PluginDiagnostics::setThreadLabel(lineLabel(job));
            OutputFile output(job.output);
            std::unique_ptr<LabelFile> labels;
            if (!job.labels.empty()) {
                // Read before the alignment, so that a malformed labels file fails the pair before
                // the long work starts.
                labels.reset(new LabelFile(LabelFile::read(job.labels, options.labelsFormat)));
                outcome.warnings = labels->warnings();
            }
            // Gets an empty progress function because the batch's bar counts pairs, not seconds of
            // audio.
            const Alignment alignment = alignNarrowFirst(job.fileA, job.fileB, options.parameters,
                                                         options.zoneWidthGiven, ProgressFunction(),
                                                         options.allowTruncated, options.refine);
            outcome.warnings.insert(outcome.warnings.end(), alignment.warnings.begin(), alignment.warnings.end());
            if (labels) {
                std::string warning;
                // The commit comes only after the alignment and the complete text have been made,
                // so a failure in either leaves nothing committed. Labels keep their own format,
                // whatever options.format says.
                output.commit(carriedBytes(*labels, alignment, options.reverse, warning));
                // clampWarning begins its text with this prefix and reportInOrder adds one of its
                // own; left in, it would be printed twice and also end up in the report.
                const std::string prefix = "warning: ";
                if (!warning.empty()) {
                    outcome.warnings.push_back(warning.rfind(prefix, 0) == 0 ? warning.substr(prefix.size())
                                                                              : warning);
                }
            } else {
                output.commit(options.format == OutputFormat::Json ? jsonText(alignment)
                                                                   : csvText(alignment, options.reverse));
            }
            outcome.status = JobOutcome::Status::Aligned;
            outcome.durationASec = alignment.durationASec;
            outcome.durationBSec = alignment.durationBSec;
        } catch (...) {
            // Everything is caught, not just Failure: the outcome must not stay Pending, or this
            // pair and all after it would never be reported. Warnings gathered before the failure
            // are kept.
            outcome.status = JobOutcome::Status::Failed;
            outcome.error = currentErrorMessage();
        }
    }
    outcome.secondsTaken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.peakMemoryMiB = peakMemoryMiB();
    return outcome;
}

std::string numberText(double value, const char *format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One JSON line for --report.
std::string reportLine(const BatchJob &job, const JobOutcome &outcome)
{
    // In the order of JobOutcome::Status.
    static const char *const statusNames[] = { "pending", "aligned", "failed", "skipped" };
    std::string line = "{\"line\": " + std::to_string(job.lineNumber);
    line += ", \"a\": " + jsonString(job.fileA);
    line += ", \"b\": " + jsonString(job.fileB);
    line += ", \"output\": " + jsonString(job.output);
    line += ", \"status\": \"" + std::string(statusNames[int(outcome.status)]) + "\"";
    line += ", \"error\": " + (outcome.error.empty() ? std::string("null") : jsonString(outcome.error));
    line += ", \"warnings\": [";
    for (size_t i = 0; i < outcome.warnings.size(); ++i) {
        line += (i ? ", " : "") + jsonString(outcome.warnings[i]);
    }
    line += "]";
    if (outcome.status == JobOutcome::Status::Aligned) {
        line += ", \"duration_a_sec\": " + numberText(outcome.durationASec, "%.6f");
        line += ", \"duration_b_sec\": " + numberText(outcome.durationBSec, "%.6f");
    } else {
        line += ", \"duration_a_sec\": null, \"duration_b_sec\": null";
    }
    line += ", \"seconds\": " + numberText(outcome.secondsTaken, "%.3f");
    line += ", \"peak_memory_mib\": " + numberText(outcome.peakMemoryMiB, "%.1f");
    // The newline is part of the string, so that append() sends the complete line in a single
    // write.
    return line + "}\n";
}

// The --report file, opened for appending so that runs (and shards of one
// list on machines sharing a folder) add to it; each line goes out in one
// write.
class ReportFile {
public:
    // An empty path means no report: nothing is opened and m_fd stays -1. O_APPEND places each
    // write at the file's current end, so runs sharing the file do not write over each other's
    // lines.
    explicit ReportFile(const std::string &path) : m_path(path) {
        if (path.empty()) return;
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (m_fd < 0) throw Failure("cannot write the report " + quoted(path) + ": " + std::strerror(errno));
    }
    ~ReportFile() { if (m_fd >= 0) ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;

    // False once a write has failed.
    bool append(const std::string &line) {
        // With no report asked for there is nothing to fail, so runBatch must not see an error
        // here.
        if (m_fd < 0) return true;
        const ssize_t n = ::write(m_fd, line.data(), line.size());
        // A short write counts as failed, just like an error; the rest of the line is not sent.
        return n == ssize_t(line.size());
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

}

std::vector<std::string>
splitBatchLine(const std::string &line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos >= line.size()) break;
        // A quote opens a quoted field only at the field's start; further in it is an ordinary
        // character, so 12"mix.wav needs no quoting. An empty pair of quotes gives an empty field,
        // which still counts.
        if (line[pos] == '"') {
            fields.push_back(quotedField(line, pos));
        } else {
            const size_t start = pos;
            while (pos < line.size() && !isBlank(line[pos])) ++pos;
            fields.push_back(line.substr(start, pos - start));
        }
    }
    return fields;
}

std::vector<BatchJob>
readBatchList(const std::string &listPath)
{
    std::ifstream file;
    if (listPath != "-") {
        file.open(listPath, std::ios::binary);
        if (!file) {
            throw Failure("cannot read the batch list " + quoted(listPath) + ": " + std::strerror(errno));
        }
    }
    std::istream &input = listPath == "-" ? std::cin : file;
    std::ostringstream whole;
    // An empty list sets the fail bit of whole, not of input, so it gets past the next check and
    // is refused at the end for naming no pairs.
    whole << input.rdbuf();
    if (input.bad()) throw Failure("cannot read the batch list " + quoted(listPath));
    const std::string text = whole.str();
    // A list is text; a NUL byte means an audio file or other binary was given.
    if (text.find('\0') != std::string::npos) {
        throw Failure("the batch list " + quoted(listPath) + " is not a text file (it holds NUL bytes)");
    }
    const std::string folder = folderOf(listPath);

    std::vector<BatchJob> jobs;
    // Maps each output's identity key to the first line that names it.
    std::map<std::string, int> outputLines;
    forEachLine(text, [&](size_t number, std::string_view lineText, std::string_view) {
        const std::string line(lineText);
        const int lineNumber = int(number);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') return;
        BatchJob job = jobFromLine(line, lineNumber, folder);
        // Lines that did not parse have no output to compare.
        if (job.error.empty()) {
            const FileIdentity output = fileIdentity(job.output);
            job.error = outputClash(job, listPath);
            const std::string key = identityKey(output);
            const auto earlier = outputLines.emplace(key, lineNumber);
            if (job.error.empty() && !key.empty() && !earlier.second) {
                job.error = "the output " + quoted(job.output) + " is also written by line " +
                            std::to_string(earlier.first->second);
            }
        }
        // Lines with errors are kept, so that they are reported and counted as failed in their
        // turn.
        jobs.push_back(job);
    });
    if (jobs.empty()) throw Failure("the batch list " + quoted(listPath) + " names no pairs");
    return jobs;
}

// Deals the jobs out in turn, shard counting from 1: of 7 jobs, shard 2 of 3 takes indexes 1 and
// 4, the second and fifth. Both numbers must be at least 1; with shards at 0 the loop would not
// advance.
std::vector<BatchJob>
shardOf(const std::vector<BatchJob> &jobs, unsigned shard, unsigned shards)
{
    std::vector<BatchJob> mine;
    for (size_t i = shard - 1; i < jobs.size(); i += shards) mine.push_back(jobs[i]);
    return mine;
}

// The report is appended to: it must be none of the files the list names,
// on any line of any shard, nor the list itself.
void checkReport(const std::string &reportPath, const std::string &listPath, const std::vector<BatchJob> &jobs)
{
    if (reportPath.empty()) return;
    InputFiles files;
    files.add(listPath, "the batch list");
    for (const BatchJob &job : jobs) {
        const std::string line = "line " + std::to_string(job.lineNumber) + "'s ";
        for (const auto &file : { std::make_pair(&job.fileA, "input A"), std::make_pair(&job.fileB, "input B"),
                                  std::make_pair(&job.output, "output"), std::make_pair(&job.labels, "labels file") }) {
            // Labels are empty on three-field lines, and every path is on a line that could not be
            // split.
            if (!file.first->empty()) files.add(*file.first, line + file.second);
        }
    }
    files.refuseOverwriting(reportPath, "--report " + quoted(reportPath));
}

int
runBatch(const Options &options)
{
    // The whole list is checked in every shard, so two lines with one output are found even when
    // they fall to different shards.
    const std::vector<BatchJob> all = readBatchList(options.batchList);
    checkReport(options.reportPath, options.batchList, all);
    const std::vector<BatchJob> jobs = shardOf(all, options.shard, options.shards);
    ReportFile report(options.reportPath);
    if (jobs.empty()) return ExitSuccess;   // more shards than pairs

    ProgressBar bar(options.progress, "aligned");
    // Sized once, one slot per job, so that an outcome's index is its place in the list.
    std::vector<JobOutcome> outcomes(jobs.size());
    std::mutex reportMutex;
    size_t nextToReport = 0;     // guarded by reportMutex
    size_t failed = 0;           // guarded by reportMutex
    bool reportFailed = false;   // guarded by reportMutex
    // Messages and report lines go out in list order: a pair's as soon as
    // every pair before it has finished.
    auto reportInOrder = [&]() {
        // If the second pair finishes first, the loop stops at the first, still Pending; once that
        // one is stored, both go out in one call. Must be called with reportMutex held.
        while (nextToReport < jobs.size() && outcomes[nextToReport].status != JobOutcome::Status::Pending) {
            const BatchJob &job = jobs[nextToReport];
            const JobOutcome &outcome = outcomes[nextToReport];
            for (const std::string &warning : outcome.warnings) {
                bar.printError(lineLabel(job) + " warning: " + warning);
            }
            if (outcome.status == JobOutcome::Status::Failed) {
                ++failed;
                bar.printError(lineLabel(job) + " " + outcome.error);
            }
            // Later lines are still tried after a failed write, but the message is printed only
            // once.
            if (!report.append(reportLine(job, outcome)) && !reportFailed) {
                reportFailed = true;
                bar.printError("cannot write the report " + quoted(report.path()) + ": " +
                               std::strerror(errno));
            }
            ++nextToReport;
        }
        bar.update(double(nextToReport), double(jobs.size()));
    };

    runInParallel(jobs.size(), options.jobs, [&](size_t i) {
        // Runs outside the lock, or the pairs would be aligned one at a time; only storing and
        // reporting are serialised.
        JobOutcome outcome = runJob(jobs[i], options);
        std::lock_guard<std::mutex> guard(reportMutex);
        outcomes[i] = std::move(outcome);
        reportInOrder();
    });
    bar.finish();

    // These are read without the lock, which relies on runInParallel returning only after its last
    // job. Skipped pairs do not count as failed, while a report that could not be written fails
    // the run even if every pair was aligned.
    if (failed == 0 && !reportFailed) return ExitSuccess;
    if (failed > 0) {
        printError(std::to_string(failed) + " of " + std::to_string(jobs.size()) + " pairs failed");
    }
    return ExitFailure;
}

}
