#include "Batch.h"

#include "Aligner.h"
#include "Failure.h"
#include "LabelFile.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "Progress.h"
#include "TextWriters.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

namespace duettoalign {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string quotedField(const std::string &line, size_t &pos)
{
    std::string field;
    ++pos;   // the opening quote
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            if (pos < line.size() && !isBlank(line[pos])) {
                throw Failure("text straight after a closing quote");
            }
            return field;
        }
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

std::string folderOf(const std::string &path)
{
    if (path == "-") return "";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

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
        job.error = e.what();
    }
    return job;
}

// A key naming the file an identity stands for; empty when it cannot clash.
std::string identityKey(const FileIdentity &id)
{
    if (id.exists) {
        return id.regular ? "inode " + std::to_string(id.device) + ":" + std::to_string(id.inode) : "";
    }
    return id.resolvedPath.empty() ? "" : "path " + id.resolvedPath;
}

// Why the job's output must not be written, or empty: it is one of the
// job's inputs or the list itself.
std::string outputClash(const BatchJob &job, const FileIdentity &output, const FileIdentity &list)
{
    const std::string refusal = "the output " + quoted(job.output) + " is ";
    if (sameFile(output, fileIdentity(job.fileA))) return refusal + "its input A: refusing to overwrite it";
    if (sameFile(output, fileIdentity(job.fileB))) return refusal + "its input B: refusing to overwrite it";
    if (sameFile(output, list)) return refusal + "the batch list: refusing to overwrite it";
    if (!job.labels.empty() && sameFile(output, fileIdentity(job.labels))) {
        return refusal + "its labels file: refusing to overwrite it";
    }
    return "";
}

std::string lineLabel(const BatchJob &job)
{
    return "line " + std::to_string(job.lineNumber) + ":";
}

// Aligns one pair and writes its output; the error message, or empty.
// warning is set to a line to pass on, if any.
std::string runJob(const BatchJob &job, const Options &options, std::string &warning)
{
    if (!job.error.empty()) return job.error;
    try {
        PluginDiagnostics::setThreadLabel(lineLabel(job));
        OutputFile output(job.output);
        if (!job.labels.empty()) {
            const LabelFile labels = LabelFile::read(job.labels, options.labelsFormat);
            const Alignment alignment = alignFiles(job.fileA, job.fileB, options.parameters);
            output.commit(carriedBytes(labels, alignment, options.reverse, warning));
            return "";
        }
        const Alignment alignment = alignFiles(job.fileA, job.fileB, options.parameters);
        output.commit(options.format == OutputFormat::Json ? jsonText(alignment)
                                                           : csvText(alignment, options.reverse));
        return "";
    } catch (...) {
        return currentErrorMessage();
    }
}

}

std::vector<std::string>
splitBatchLine(const std::string &line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos >= line.size()) break;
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
        file.open(listPath);
        if (!file) {
            throw Failure("cannot read the batch list " + quoted(listPath) + ": " + std::strerror(errno));
        }
    }
    std::istream &in = listPath == "-" ? std::cin : file;
    const std::string folder = folderOf(listPath);

    std::vector<BatchJob> jobs;
    const FileIdentity listId = listPath == "-" ? FileIdentity() : fileIdentity(listPath);
    std::map<std::string, int> outputLines;
    std::string line;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        BatchJob job = jobFromLine(line, lineNumber, folder);
        if (job.error.empty()) {
            const FileIdentity output = fileIdentity(job.output);
            job.error = outputClash(job, output, listId);
            const std::string key = identityKey(output);
            const auto earlier = outputLines.emplace(key, lineNumber);
            if (job.error.empty() && !key.empty() && !earlier.second) {
                job.error = "the output " + quoted(job.output) + " is also written by line " +
                            std::to_string(earlier.first->second);
            }
        }
        jobs.push_back(job);
    }
    if (in.bad()) throw Failure("cannot read the batch list " + quoted(listPath));
    if (jobs.empty()) throw Failure("the batch list " + quoted(listPath) + " names no pairs");
    return jobs;
}

int
runBatch(const Options &options)
{
    const std::vector<BatchJob> jobs = readBatchList(options.batchList);
    unsigned workers = options.jobs ? options.jobs : std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    if (workers > jobs.size()) workers = unsigned(jobs.size());

    ProgressBar bar(options.progress, "aligned");
    std::atomic<size_t> next(0);
    std::atomic<size_t> finished(0);
    std::atomic<size_t> failed(0);
    auto work = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            std::string warning;
            const std::string error = runJob(jobs[i], options, warning);
            if (!warning.empty()) bar.printError(lineLabel(jobs[i]) + " " + warning);
            if (!error.empty()) {
                ++failed;
                bar.printError(lineLabel(jobs[i]) + " " + error);
            }
            bar.update(double(++finished), double(jobs.size()));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();
    bar.finish();

    if (failed == 0) return ExitSuccess;
    printError(std::to_string(failed.load()) + " of " + std::to_string(jobs.size()) +
               " pairs failed");
    return ExitFailure;
}

}
