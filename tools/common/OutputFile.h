#ifndef DUETTO_TOOLS_OUTPUTFILE_H
#define DUETTO_TOOLS_OUTPUTFILE_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace duetto {

// Which file a path names, for telling whether an output would overwrite
// an input or another output: the device and inode when the file exists,
// otherwise its resolved path (symbolic links followed, "." and ".."
// taken out).
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolvedPath;   // empty when the path cannot be resolved
    bool regular = false;       // an existing regular file
};

FileIdentity fileIdentity(const std::string &path);

// Whether both name one file. Only regular files and names not yet taken
// count: writing a device or FIFO given twice harms nothing.
bool sameFile(const FileIdentity &a, const FileIdentity &b);

// The files a run reads, for refusing an output that would overwrite one
// of them before any work. Every mode checks every output it writes
// (results, plots, pages and the copies beside them) against all of its
// inputs (audio, labels, lists): through symbolic links, "." and "..".
class InputFiles {
public:
    // what names the input in messages: "the input A", "the labels file 'x'".
    // The standard input ("-") is no file and is not added.
    void add(const std::string &path, const std::string &what);

    // What output would overwrite ("the input A"), or empty.
    std::string overwrittenBy(const std::string &output) const;

    // Throws UsageError "OUTPUT is WHAT: refusing to overwrite it" when
    // output is one of the inputs; outputName names it ("--html 'p.html'").
    void refuseOverwriting(const std::string &output, const std::string &outputName) const;

private:
    std::vector<std::pair<FileIdentity, std::string>> m_inputs;
};

// An output file, opened before the work that fills it so that a folder
// that cannot be written fails at once. The path is resolved first: a
// symbolic link is followed to its target. A regular file, or a name not
// yet taken, is written to a temporary file in the same folder, which is
// flushed to disk, given the permission bits of the file it replaces (0666
// less the umask for a new one) and renamed over it only when complete, so
// that the path never holds a partial result. Anything else (a device such
// as /dev/null, a FIFO, a terminal) is written directly. The temporary file
// is removed if the object is destroyed before commit, and by the handlers
// of CleanExit.h if the program is interrupted.
class OutputFile {
public:
    // Throws Failure naming path when it is a folder, its folder does not
    // exist or cannot be written, or its links go round in a loop.
    explicit OutputFile(const std::string &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const FileIdentity &identity() const { return m_identity; }

    // Writes content and puts it in place. Throws Failure on any error,
    // leaving the file as it was (for a direct write, as far as written).
    void commit(const std::string &content);

private:
    void discard();

    std::string m_path;        // as given, for messages
    std::string m_target;      // the file written: m_path with its links followed
    FileIdentity m_identity;
    bool m_direct = false;     // written in place, not through a temporary
    mode_t m_mode = 0;         // permission bits of the result
    int m_fd = -1;             // the temporary file
    std::string m_tempPath;
};

// Writes content to path through an OutputFile.
void writeFileAtomically(const std::string &path, const std::string &content);

// Standard output when path is empty or "-", else writeFileAtomically.
void writeOutput(const std::string &path, const std::string &content);

}

#endif
