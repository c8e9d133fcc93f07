#ifndef DUETTO_TOOLS_OUTPUTFILE_H
#define DUETTO_TOOLS_OUTPUTFILE_H

#include <string>

namespace duettoalign {

// Writes content to path so that path never holds a partial result: the
// text goes to a new temporary file in the same folder, which is flushed,
// given the usual permissions (0666 less the umask) and renamed over path
// only once complete. On failure the temporary file is removed, path is
// left as it was, and Failure names the problem.
void writeFileAtomically(const std::string &path, const std::string &content);

// Standard output when path is empty or "-", else writeFileAtomically.
void writeOutput(const std::string &path, const std::string &content);

}

#endif
