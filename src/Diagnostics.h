#ifndef DUETTO_DIAGNOSTICS_H
#define DUETTO_DIAGNOSTICS_H

#include <ostream>

/**
 * Where the aligner writes its diagnostic lines (errors, warnings, notes,
 * the band check's report): the process's standard error stream unless a
 * program hands it a stream of its own. Every line is written and flushed
 * whole, as on std::cerr. The stream's number format is shared by all
 * writers, as the error stream's is: the band check's report sets twelve
 * significant digits and leaves them so.
 *
 * Set the stream before any aligner object writes to it, on the program's
 * first thread; the stream must outlive every write.
 */
class Diagnostics
{
public:
    /** The stream diagnostic lines go to. */
    static std::ostream &stream();

    /** Sends later lines to out; null sends them to std::cerr again. */
    static void setStream(std::ostream *out);
};

#endif
