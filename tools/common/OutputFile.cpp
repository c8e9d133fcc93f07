#include "OutputFile.h"

#include "Failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace duettoalign {

namespace {

std::string systemError(const std::string &what)
{
    return "cannot write " + what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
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

}

void
writeFileAtomically(const std::string &path, const std::string &content)
{
    const std::string what = quoted(path);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) throw Failure("cannot write " + what + ": it names a folder, not a file");

    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Failure("cannot write " + what + ": it is a folder");
    }

    // A dot-file beside the target, so that rename stays within one file system.
    std::string pattern = (slash == std::string::npos ? "" : folder) + "." + name + ".tmp-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw Failure(systemError(what));
    const std::string tempPath(temp.data());

    int error = 0;
    if (!writeAll(fd, content) || ::fchmod(fd, fileMode) != 0 || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
    if (!error) return;
    ::unlink(tempPath.c_str());
    errno = error;
    throw Failure(systemError(what));
}

void
writeOutput(const std::string &path, const std::string &content)
{
    if (!path.empty() && path != "-") {
        writeFileAtomically(path, content);
        return;
    }
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
        throw Failure(systemError("the standard output"));
    }
}

}
