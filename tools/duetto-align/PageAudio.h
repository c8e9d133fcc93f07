#ifndef DUETTO_ALIGN_PAGEAUDIO_H
#define DUETTO_ALIGN_PAGEAUDIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The audio side of the listening page: what browsers play as it is, the
// encoded copies and embedded audio for what they may not, and the
// waveform overview each row of the page draws.
namespace duetto {

// Whether current browsers all play a file of this libsndfile format
// (SF_FORMAT_* major | subtype) as it is: WAV of 8- or 16-bit PCM, FLAC,
// Ogg (Vorbis, Opus) and MP3. Deeper or float WAV, AIFF and the rest are
// played by some browsers only.
bool browserPlays(int sfFormat);

// Encoded audio in memory, with the MIME type a browser is told.
struct EncodedAudio {
    std::string bytes;
    std::string mime;
};

// The whole of path (its every channel, at its own rate) encoded as FLAC:
// 16-bit for sources of 16 bits or fewer, 24-bit otherwise, peaks beyond
// full scale clipped; a MIDI score's rendering as 16-bit mono FLAC. role
// names the file in messages. With
// allowTruncated a file the decoder fails on part way is copied as far as
// it decodes. Throws Failure.
EncodedAudio flacCopy(const std::string &path, const std::string &role, bool allowTruncated);

// The audio to put inside the page, compactly: a FLAC, Ogg or MP3 file as
// it is, anything else encoded as Ogg Vorbis (as FLAC where Vorbis cannot
// take the rate or channels), as far as it decodes with allowTruncated; a
// MIDI score's rendering as Ogg Vorbis.
// Throws Failure.
EncodedAudio embeddableAudio(const std::string &path, const std::string &role, int sfFormat,
                             bool allowTruncated);

// The file's loudest sample (channels averaged) in each of `bins` equal
// stretches of it, scaled so that the loudest stretch is 255 (all zero for
// silence); fewer bins when the file has fewer samples. A truncated or
// corrupt file is refused unless allowTruncated. Throws Failure.
std::vector<uint8_t> waveformOverview(const std::string &path, const std::string &role,
                                      size_t bins, bool allowTruncated);

// RFC 4648 base64 of bytes, with padding and no line breaks.
std::string base64(const std::string &bytes);

}

#endif
