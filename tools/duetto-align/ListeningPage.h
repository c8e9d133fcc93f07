#ifndef DUETTO_ALIGN_LISTENINGPAGE_H
#define DUETTO_ALIGN_LISTENINGPAGE_H

#include "Options.h"

namespace duetto {

// The listening page (--html): aligns every recording of options.recordings
// after the first (the reference, REF) to it, options.jobs at once, and
// writes options.pagePath, one self-contained HTML file that plays them
// side by side and switches between them at the matching time.
//
// The page refers to each recording by its path from the page's folder
// (percent-encoded as a relative URL), or with options.embedAudio holds it
// as base64 (see embeddableAudio). A recording browsers may not play gets
// a FLAC copy beside the page, "PAGE-STEM.NAME-STEM.flac", which the page
// plays instead, and a line on stderr says so. The labels of
// options.labelFiles, annotations of REF, are marked on every row at the
// matching times. Every file is written as
// OutputFile writes, and only once every alignment has succeeded; a page or
// copy that would overwrite a recording is refused before any work
// (UsageError). Throws Failure, naming the recording, for the rest.
int writeListeningPage(const Options &options);

// Pages larger than this, in bytes, get a warning.
const size_t pageWarningBytes = 100u * 1000u * 1000u;

}

#endif
