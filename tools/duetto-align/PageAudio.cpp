/*
 * Turns a recording, or a MIDI score by way of its rendering, into what a web page can hold: a
 * FLAC copy, compressed audio to embed, a row of peak levels, or base64 text. Encoding runs block
 * by block: a reader callback fills float frames from libsndfile or AudioInput, and libsndfile
 * writes the encoded file into a string through virtual I/O. embeddableAudio tries the file's own
 * bytes first, then Ogg Vorbis, then flacCopy. A refused format travels back as false so that a
 * caller can choose another, while read, decode and write errors leave as Failure.
 */
#include "PageAudio.h"

#include "AudioInput.h"
#include "Failure.h"
#include "ScoreAudio.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace duetto {

namespace {

const sf_count_t chunkFrames = 4096;

// A file image in memory that libsndfile writes through its virtual I/O.
class MemoryFile {
public:
    // The lambdas capture nothing, so they convert to the plain function pointers libsndfile
    // wants; each finds its object through the user pointer given to sf_open_virtual.
    static SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v;
        v.get_filelen = [](void *self) { return sf_count_t(as(self).m_bytes.size()); };
        v.seek = [](sf_count_t offset, int whence, void *self) { return as(self).seek(offset, whence); };
        v.read = [](void *ptr, sf_count_t count, void *self) { return as(self).read(ptr, count); };
        v.write = [](const void *ptr, sf_count_t count, void *self) { return as(self).write(ptr, count); };
        v.tell = [](void *self) { return as(self).m_pos; };
        return v;
    }

    std::string take() { return std::move(m_bytes); }

private:
    static MemoryFile &as(void *self) { return *static_cast<MemoryFile *>(self); }

    // A position before the start is refused with -1, one past the end is accepted; a later write
    // there fills the gap with zero bytes through resize.
    sf_count_t seek(sf_count_t offset, int whence) {
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m_pos : sf_count_t(m_bytes.size());
        if (base + offset < 0) return -1;
        m_pos = base + offset;
        return m_pos;
    }

    sf_count_t read(void *ptr, sf_count_t count) {
        const sf_count_t size = sf_count_t(m_bytes.size());
        // The difference is negative when the position lies past the end, hence the floor of 0,
        // which reads as end of file.
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m_pos));
        if (n > 0) std::memcpy(ptr, m_bytes.data() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

    // Overwrites in place and grows the string only for what runs past its end, since encoders may
    // seek back to patch a header. With 10 bytes held, 4 written at position 8 give 12.
    sf_count_t write(const void *ptr, sf_count_t count) {
        if (m_pos + count > sf_count_t(m_bytes.size())) m_bytes.resize(size_t(m_pos + count));
        std::memcpy(&m_bytes[size_t(m_pos)], ptr, size_t(count));
        m_pos += count;
        return count;
    }

    std::string m_bytes;
    sf_count_t m_pos = 0;
};

struct SndfileCloser {
    void operator()(SNDFILE *f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// A null file asks libsndfile about the last failed open, which leaves no handle to ask.
std::string reasonOf(SNDFILE *file)
{
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    return text;
}

// Frames of audio to encode: rate, channels, and a reader that fills
// interleaved frames and returns how many, 0 at the end.
struct AudioSource {
    int rate = 0;
    int channels = 0;
    std::function<sf_count_t(float *frames, sf_count_t count)> read;
};

// Encodes source as format; what goes wrong is told in terms of `what` ("a
// FLAC copy", "Ogg Vorbis"), and an encoder that refuses the format returns
// false instead of throwing.
bool encode(const AudioSource &source, const std::string &name, int format, const std::string &what,
            std::string &bytes)
{
    SF_INFO out;
    std::memset(&out, 0, sizeof out);
    out.samplerate = source.rate;
    out.channels = source.channels;
    out.format = format;
    if (!sf_format_check(&out)) return false;
    // Declared before target so that it outlives it: when an exception unwinds, closing the
    // encoder still writes into this object.
    MemoryFile memory;
    SF_VIRTUAL_IO io = MemoryFile::io();
    SndfilePtr target(sf_open_virtual(&io, SFM_WRITE, &out, &memory));
    if (!target) return false;
    // Without clipping, samples beyond full scale could wrap round to the opposite sign when
    // converted to integers.
    sf_command(target.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // Counts are in frames but the buffer is in samples: 4096 frames of 2 channels make 8192
    // floats.
    std::vector<float> buffer(size_t(chunkFrames) * size_t(source.channels));
    for (;;) {
        const sf_count_t got = source.read(buffer.data(), chunkFrames);
        if (got <= 0) break;
        if (sf_writef_float(target.get(), buffer.data(), got) != got) {
            throw Failure("cannot encode " + what + " of " + name + ": " + reasonOf(target.get()));
        }
    }
    // Closing writes the encoder's last pages and headers.
    if (sf_close(target.release()) != 0) throw Failure("cannot encode " + what + " of " + name);
    bytes = memory.take();
    return true;
}

// Decodes path and encodes it as format, as encode does; a score is
// encoded as its rendering.
bool encode(const std::string &path, const std::string &role, int format, const std::string &what,
            bool allowTruncated, std::string &bytes)
{
    const std::string name = role + " " + quoted(path);
    if (isMidiFile(path)) {
        AudioInput rendering(path, role);
        // The rendering has one channel, so a count of frames is also a count of samples.
        const AudioSource source { rendering.fileRate(), 1, [&rendering](float *frames, sf_count_t count) {
            return sf_count_t(rendering.read(frames, size_t(count)));
        } };
        return encode(source, name, format, what, bytes);
    }
    SF_INFO in;
    std::memset(&in, 0, sizeof in);
    const SndfilePtr file(sf_open(path.c_str(), SFM_READ, &in));
    if (!file) throw Failure("cannot read " + name + ": " + reasonOf(nullptr));
    const AudioSource source { in.samplerate, in.channels, [&](float *frames, sf_count_t count) {
        const sf_count_t got = sf_readf_float(file.get(), frames, count);
        // No frames means either the end or a decoder error, told apart by sf_error. With
        // allowTruncated the error counts as the end, and what was decoded before it is kept.
        if (got <= 0 && sf_error(file.get()) != SF_ERR_NO_ERROR && !allowTruncated) {
            throw Failure("cannot decode " + name + ": " + reasonOf(file.get()));
        }
        return std::max<sf_count_t>(got, 0);
    } };
    return encode(source, name, format, what, bytes);
}

std::string fileBytes(const std::string &path, const std::string &role)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (!file || !bytes) {
        throw Failure("cannot read " + role + " " + quoted(path) + ": " + std::strerror(errno));
    }
    return bytes.str();
}

// A libsndfile format packs the container and the sample encoding into one int; these masks take
// them apart.
int majorOf(int sfFormat) { return sfFormat & SF_FORMAT_TYPEMASK; }
int subtypeOf(int sfFormat) { return sfFormat & SF_FORMAT_SUBMASK; }

}

bool
browserPlays(int sfFormat)
{
    switch (majorOf(sfFormat)) {
    case SF_FORMAT_WAV:
        return subtypeOf(sfFormat) == SF_FORMAT_PCM_16 || subtypeOf(sfFormat) == SF_FORMAT_PCM_U8;
    case SF_FORMAT_FLAC:
        return true;
    case SF_FORMAT_OGG:
        return subtypeOf(sfFormat) == SF_FORMAT_VORBIS || subtypeOf(sfFormat) == SF_FORMAT_OPUS;
    case SF_FORMAT_MPEG:
        return subtypeOf(sfFormat) == SF_FORMAT_MPEG_LAYER_III;
    default:
        return false;
    }
}

EncodedAudio
flacCopy(const std::string &path, const std::string &role, bool allowTruncated)
{
    if (isMidiFile(path)) {
        EncodedAudio audio;
        audio.mime = "audio/flac";
        encode(path, role, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "a FLAC copy", allowTruncated, audio.bytes);
        return audio;
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    {
        // Opened only to fill info, and closed at the end of this block, before encode opens the
        // file again.
        const SndfilePtr probe(sf_open(path.c_str(), SFM_READ, &info));
        if (!probe) throw Failure("cannot read " + role + " " + quoted(path) + ": " + reasonOf(nullptr));
    }
    const int subtype = subtypeOf(info.format);
    // Mu-law and A-law store 8 bits a sample and expand to a range that 16 bits hold, so they
    // count as shallow. Other encodings, float and lossy ones included, get 24 bits.
    const bool shallow = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ||
                         subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_ULAW ||
                         subtype == SF_FORMAT_ALAW;
    EncodedAudio audio;
    audio.mime = "audio/flac";
    const int format = SF_FORMAT_FLAC | (shallow ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    if (!encode(path, role, format, "a FLAC copy", allowTruncated, audio.bytes)) {
        throw Failure("cannot make a FLAC copy of " + role + " " + quoted(path) + ": FLAC takes at most " +
                      "8 channels at rates up to 655350 Hz");
    }
    return audio;
}

EncodedAudio
embeddableAudio(const std::string &path, const std::string &role, int sfFormat, bool allowTruncated)
{
    EncodedAudio audio;
    // WAV is left out although browsers play some of it: it is bulky, so it goes on to be encoded.
    if (browserPlays(sfFormat) && majorOf(sfFormat) != SF_FORMAT_WAV) {
        audio.bytes = fileBytes(path, role);
        audio.mime = majorOf(sfFormat) == SF_FORMAT_FLAC  ? "audio/flac"
                     : majorOf(sfFormat) == SF_FORMAT_OGG ? "audio/ogg"
                                                          : "audio/mpeg";
        return audio;
    }
    audio.mime = "audio/ogg";
    // Only a refused format falls through to FLAC; a failure to read or encode has already thrown.
    if (encode(path, role, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis", allowTruncated, audio.bytes)) return audio;
    return flacCopy(path, role, allowTruncated);
}

std::vector<uint8_t>
waveformOverview(const std::string &path, const std::string &role, size_t bins, bool allowTruncated)
{
    AudioInput input(path, role);
    input.setAllowTruncated(allowTruncated);
    const int64_t frames = input.fileFrames();
    // No more bins than samples, so that each stretch holds at least one; an empty file gives no
    // bins and an empty result.
    bins = size_t(std::min<int64_t>(int64_t(bins), frames));
    std::vector<float> peaks(bins, 0.0f);
    std::vector<float> chunk(static_cast<size_t>(chunkFrames));
    int64_t done = 0;
    while (done < frames) {
        const size_t got = input.read(chunk.data(), chunk.size());
        // Input that ends before its announced length leaves the remaining bins at 0.
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            // Multiplies before dividing, in 64 bits: with 10 frames and 4 bins, samples 0 to 2 go
            // to bin 0, 3 and 4 to bin 1, 5 to 7 to bin 2, 8 and 9 to bin 3. The minimum keeps
            // samples beyond the announced length in the last bin.
            const size_t bin = size_t(std::min<int64_t>(int64_t(bins) - 1, (done + int64_t(i)) * int64_t(bins) / frames));
            peaks[bin] = std::max(peaks[bin], std::fabs(chunk[i]));
        }
        done += int64_t(got);
    }
    const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
    std::vector<uint8_t> overview(bins, 0);
    // Silence would divide by zero and an infinite peak has no usable scale, so both leave the
    // overview all zero.
    if (loudest > 0.0f && std::isfinite(loudest)) {
        for (size_t b = 0; b < bins; ++b) {
            // A peak of 0.25 against a loudest of 0.5 gives 127.5, which rounds to 128.
            overview[b] = uint8_t(std::lround(std::min(1.0f, peaks[b] / loudest) * 255.0f));
        }
    }
    return overview;
}

std::string
base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The cast to uint8_t comes first, as a negative char would spread its sign bits over the
        // other bytes. The bytes 77, 97, 110 ("Man") split into 19, 22, 5, 46, which gives "TWFu".
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint32_t(uint8_t(bytes[i + 2]));
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left. Missing bits count as zero and "=" fills the group up to four
    // characters, so "M" becomes "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (two ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += two ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}
