/*
 * Recognises when two paths name one file, and puts content under a path in one step. The
 * constructor of OutputFile makes the checks and opens the temporary, commit fills and renames it,
 * and discard undoes what is left after a failed commit or at destruction. They share m_fd and
 * m_tempPath: -1 and an empty path mean there is nothing to undo. InputFiles compares identities
 * taken when add was called with that of the output being checked.
 */
#include "OutputFile.h"

#include "CleanExit.h"
#include "Failure.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace duetto {

namespace {

std::string systemError(const std::string &what, int error)
{
    return "cannot write " + what + ": " + std::strerror(error);
}

bool writeAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        // write may take only part of the content, so each round goes on from done. On failure
        // errno is left for the caller's message.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// The mode a plainly created file gets. umask can only be read by setting
// it, so this runs once, during static initialisation, before any thread.
mode_t creationMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

const mode_t fileMode = creationMode();

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "out/a.txt" gives "out".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path with the symbolic links of its last part followed, however many
// there are in a row; relative links are taken from their own folder.
// Empty, with errno set, when they go round in a loop.
std::string followLinks(const std::string &path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A name that does not exist also ends the walk, so a dangling link yields the path it
        // points to, and the file is created there.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), PATH_MAX);
        if (n <= 0) return current;
        // readlink adds no terminating null, so the length has to come from n.
        const std::string link(buffer.data(), size_t(n));
        // With "links/a" pointing to "../b", the next path is "links/../b".
        current = link[0] == '/' ? link : folderOf(current) + "/" + link;
    }
    errno = ELOOP;
    return "";
}

// The folder resolved, then the name: what a file not yet created will be called.
std::string resolvedPathOf(const std::string &path)
{
    // Only the folder goes through realpath, which would fail on a file that does not exist yet.
    // The root is special below so that "/a" does not become "//a".
    char *folder = ::realpath(folderOf(path).c_str(), nullptr);
    if (!folder) return "";
    std::string resolved(folder);
    std::free(folder);
    return (resolved == "/" ? "" : resolved) + "/" + nameOf(path);
}

}

FileIdentity
fileIdentity(const std::string &path)
{
    FileIdentity id;
    const std::string target = followLinks(path);
    // The identity of a looping path keeps its defaults, and sameFile matches it with nothing.
    if (target.empty()) return id;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.regular = S_ISREG(st.st_mode);
    }
    id.resolvedPath = resolvedPathOf(target);
    return id;
}

bool
sameFile(const FileIdentity &a, const FileIdentity &b)
{
    if (a.exists && b.exists) {
        // Comparing device and inode also catches two hard links to one file, whose paths differ.
        return a.regular && b.regular && a.device == b.device && a.inode == b.inode;
    }
    if (a.exists || b.exists) return false;
    return !a.resolvedPath.empty() && a.resolvedPath == b.resolvedPath;
}

void
InputFiles::add(const std::string &path, const std::string &what)
{
    if (path != "-") m_inputs.emplace_back(fileIdentity(path), what);
}

std::string
InputFiles::overwrittenBy(const std::string &output) const
{
    if (output.empty() || output == "-") return "";
    const FileIdentity identity = fileIdentity(output);
    for (const auto &input : m_inputs) {
        if (sameFile(identity, input.first)) return input.second;
    }
    return "";
}

void
InputFiles::refuseOverwriting(const std::string &output, const std::string &outputName) const
{
    const std::string input = overwrittenBy(output);
    if (!input.empty()) throw UsageError(outputName + " is " + input + ": refusing to overwrite it");
}

OutputFile::OutputFile(const std::string &path) :
    m_path(path)
{
    const std::string what = quoted(path);
    if (nameOf(path).empty()) throw Failure("cannot write " + what + ": it names a folder, not a file");
    m_target = followLinks(path);
    if (m_target.empty()) throw Failure(systemError(what, errno));
    // Taken before anything is written: for an existing regular file it holds the inode that the
    // rename in commit will replace.
    m_identity = fileIdentity(m_target);

    struct stat st;
    if (::stat(m_target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw Failure("cannot write " + what + ": it is a folder");
        if (!S_ISREG(st.st_mode)) {
            // No temporary exists in this mode, so m_fd stays -1 and discard has nothing to do.
            m_direct = true;
            return;
        }
        // Only the read, write and execute bits are kept; set-user-ID, set-group-ID and sticky are
        // dropped.
        m_mode = st.st_mode & 0777;
    } else {
        m_mode = fileMode;
    }

    // A dot-file beside the target, so that rename stays within one file system.
    const std::string folder = folderOf(m_target);
    // For "out/a.txt" the pattern is "out/.a.txt.tmp-XXXXXX".
    std::string temp = folder + "/." + nameOf(m_target) + ".tmp-XXXXXX";
    m_fd = createTemporary(temp);
    if (m_fd < 0) throw Failure(systemError(what, errno));
    m_tempPath = temp;
}

OutputFile::~OutputFile()
{
    discard();
}

void
OutputFile::discard()
{
    // Can be called repeatedly: both members are reset here, and a successful commit leaves them
    // reset, so the destructor then does nothing.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        forgetTemporary(m_tempPath);
    }
    m_tempPath.clear();
}

void
OutputFile::commit(const std::string &content)
{
    const std::string what = quoted(m_path);
    if (m_direct) {
        const int fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) throw Failure(systemError(what, errno));
        // errno is saved before close, which could overwrite it; an error from close counts only
        // if the write succeeded.
        int error = writeAll(fd, content) ? 0 : errno;
        if (::close(fd) != 0 && !error) error = errno;
        if (error) throw Failure(systemError(what, error));
        return;
    }
    // The first commit gives up the descriptor whether it succeeds or fails, so a second one
    // through a temporary ends here.
    if (m_fd < 0) throw Failure("cannot write " + what + ": written already");

    int error = 0;
    // Content and mode must be on disk before the rename, or a crash could leave the final name on
    // incomplete data. The chain stops at the first failure, so errno belongs to that step.
    if (!writeAll(m_fd, content) || ::fchmod(m_fd, m_mode) != 0 || ::fsync(m_fd) != 0) error = errno;
    if (::close(m_fd) != 0 && !error) error = errno;
    // Reset even when close failed, so that discard does not close the same number again.
    m_fd = -1;
    if (!error && ::rename(m_tempPath.c_str(), m_target.c_str()) != 0) error = errno;
    if (error) {
        discard();
        throw Failure(systemError(what, error));
    }
    forgetTemporary(m_tempPath);
    m_tempPath.clear();
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(folderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure from here on is not reported, since the new file is already in place.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

void
writeFileAtomically(const std::string &path, const std::string &content)
{
    OutputFile(path).commit(content);
}

void
writeOutput(const std::string &path, const std::string &content)
{
    if (!path.empty() && path != "-") {
        writeFileAtomically(path, content);
        return;
    }
    // fwrite may only fill the buffer, so a full disk can first show at the flush.
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
        throw Failure(systemError("the standard output", errno));
    }
}

}
