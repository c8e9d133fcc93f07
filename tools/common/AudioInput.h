#ifndef DUETTO_TOOLS_AUDIOINPUT_H
#define DUETTO_TOOLS_AUDIOINPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;
typedef struct SRC_STATE_tag SRC_STATE;

namespace duetto {

class RenderedScore;
class Score;
class ScoreRenderer;

// Audio already in memory, as an array library holds it: frames of
// interleaved channels, each sample reached through byte strides. Samples
// are turned into floats as libsndfile turns a file's: 16-bit integers
// divided by 32768, doubles rounded to float. The memory must stay as it
// is while an AudioInput reads it.
struct SampleArray {
    enum class Type { Float32, Float64, Int16 };
    const void *data = nullptr;
    Type type = Type::Float32;
    int64_t frames = 0;
    int channels = 1;
    int64_t frameStride = 0;     // bytes from one frame to the next
    int64_t channelStride = 0;   // bytes from one channel to the next within a frame
    int rateHz = 0;
};

// An audio file read through libsndfile (or audio in memory) as one mono
// stream at a chosen rate, a block at a time: channels are averaged, and
// the stream is resampled with libsamplerate when the chosen rate differs
// from the file's. A MIDI file (known by its header, whatever its name) is
// read as its rendering (ScoreAudio.h): one channel at any output rate,
// rendered at that rate, in the score's own seconds; its file rate is
// nominal (scoreRateHz). For an analysis a score's rendering may be read
// after a lead-in of silence (startWithLeadIn): the stream read() gives is
// then leadInSec() ahead of the score's own time, which every time a
// program gives is turned back into (ownTimeSec in Alignment.h). Not
// copyable; one object per thread.
class AudioInput {
public:
    // Opens path; role ("A" or "B") names the file in messages. Throws
    // Failure when the file is missing, unreadable, empty, holds no audio
    // or is in a format libsndfile does not read, and for a score that
    // cannot be played or has no SoundFont to play it with.
    AudioInput(const std::string &path, const std::string &role);
    // Reads samples instead of a file; name stands for the input in
    // messages where a file's role and path would ("a", the argument).
    // samples must hold at least one frame of at least one channel at a
    // rate above 0.
    AudioInput(const SampleArray &samples, const std::string &role, const std::string &name);
    ~AudioInput();
    AudioInput(const AudioInput &) = delete;
    AudioInput &operator=(const AudioInput &) = delete;

    // The rate a score's file is said to have, which picks the analysis
    // rate when it comes first.
    static const int scoreRateHz = 44100;

    const std::string &path() const { return m_path; }
    // The score a MIDI file holds; null for audio.
    const std::shared_ptr<const Score> &score() const { return m_score; }
    const std::string &role() const { return m_role; }
    // The input as messages name it: "A 'PATH'" for a file, the name given
    // for samples in memory.
    const std::string &what() const { return m_what; }
    int fileRate() const { return m_fileRate; }         // Hz
    int channels() const { return m_channels; }
    int fileFormat() const { return m_fileFormat; }    // libsndfile's SF_FORMAT_* major | subtype; 0 for a score
    int64_t fileFrames() const { return m_fileFrames; }  // sample frames in the file
    double durationSec() const { return double(m_fileFrames) / m_fileRate; }

    // Sets the rate, in Hz, of what read() delivers; call before the first read.
    void setOutputRate(int rateHz);
    int outputRate() const { return m_outputRate; }

    // The silence a score's rendering is read after, for an analysis. A
    // score sounds from its first moment, where a recording has the room
    // before its first note: an alignment starting from both inputs'
    // first frames then has no room to hold the score while the other
    // input's opening goes by, and one that starts in silence matches that
    // opening against silence. Chosen on the accuracy corpus's score pairs.
    static constexpr double scoreLeadInSec = 3.0;

    // For a score, read() delivers scoreLeadInSec of silence before the
    // rendering from here on; nothing changes for audio. Call before the
    // first read.
    void startWithLeadIn() { if (m_score) m_leadInSec = scoreLeadInSec; }
    // The silence read() delivers before the input's own first sample, in
    // seconds: the stream's time less this is the input's own.
    double leadInSec() const { return double(leadInFrames()) / m_outputRate; }

    // Samples read() is expected to deliver in all, at the output rate
    // (the lead-in among them).
    int64_t expectedOutputFrames() const;

    // Fills out with up to count mono samples at the output rate and returns
    // how many; fewer than count only at the end of the file. Samples that
    // are NaN or infinite are read as silence. Throws Failure on a
    // resampling error, and, unless truncation is allowed, when the file
    // ends before the length it declares or the decoder fails part way:
    // "A 'PATH' is truncated or corrupt: decoding stopped at T s of D s".
    size_t read(float *out, size_t count);

    // Passes over the next count samples of what read() delivers, as
    // reading and dropping them would, and returns how many there were
    // (fewer than count only at the end). An uncompressed file read at its
    // own rate, and samples in memory, are passed over by moving to the
    // sample after them, without decoding: those samples then count in no
    // warning. Anything else (a resampled or compressed file, a score) is
    // read.
    int64_t skip(int64_t count);

    // Whether a truncated or corrupt file is aligned as far as it decodes
    // (with a warning) rather than refused. Off at first.
    void setAllowTruncated(bool allow) { m_allowTruncated = allow; }

    // What the refusal of a truncated file goes on to say the user can do,
    // after "; " (by default duetto-align's --allow-truncated); empty for
    // nothing.
    void setTruncatedAdvice(const std::string &advice) { m_truncatedAdvice = advice; }

    // What reading found, for warnings: each a line naming the file. Filled
    // in as read() goes; complete once it has returned the last sample.
    const std::vector<std::string> &warnings() const { return m_warnings; }

    // The file's samples so far, each channel's counted separately.
    int64_t samplesDecoded() const { return m_samplesDecoded; }
    int64_t nonFiniteSamples() const { return m_nonFinite; }
    float peakLevel() const { return m_peak; }           // largest magnitude of the finite ones

    // Whether the file told its length (a stream may not).
    bool lengthKnown() const { return m_lengthKnown; }
    // The file's frames decoded or passed over so far (a score's rendered
    // frames, its lead-in not among them).
    int64_t framesDecoded() const { return m_framesDecoded; }
    // From here on samplesDecoded() and nonFiniteSamples() count only the
    // file's frames from fileFrame on, so that runs over overlapping parts
    // of one file, each opening it afresh, can add up their counts: each
    // counts from where the one before stopped reading. Call before the
    // first read.
    void countFrom(int64_t fileFrame) { m_countedFrom = fileFrame; }

    // For a score: its rendering is read from rendered (which must be of
    // this input's score, at the output rate, when the first read comes)
    // instead of being rendered here, so that inputs opened one after
    // another on one score render it once. Call before the first read.
    void shareRendering(std::shared_ptr<RenderedScore> rendered) { m_rendered = std::move(rendered); }

private:
    void openScore();
    size_t readScore(float *out, size_t count);
    int64_t leadInFrames() const;
    // How many of the next frames decoded, from m_framesDecoded on, the
    // counters count (those from m_countedFrom on).
    int64_t countedFrames(int64_t frames) const;
    size_t readMono(float *out, size_t count);
    size_t readFrames(size_t count);
    bool seekable() const;
    void checkEnd();
    std::string atTime(int64_t frames) const;

    struct FileCloser { void operator()(SNDFILE *f) const; };
    struct ResamplerDeleter { void operator()(SRC_STATE *s) const; };

    std::string m_path;
    std::string m_role;
    std::string m_what;
    std::unique_ptr<SNDFILE, FileCloser> m_file;   // null when reading m_array
    SampleArray m_array;
    int m_fileRate = 0;
    int m_channels = 0;
    int m_fileFormat = 0;
    int64_t m_fileFrames = 0;
    int m_outputRate = 0;
    bool m_lengthKnown = true;          // false: the file's end could not be found
    int64_t m_declaredFrames = 0;       // what its header promises, at least m_fileFrames

    bool m_allowTruncated = false;
    std::string m_truncatedAdvice = "--allow-truncated aligns what was read";
    bool m_endChecked = false;
    int64_t m_framesDecoded = 0;
    int64_t m_samplesDecoded = 0;
    int64_t m_nonFinite = 0;
    int64_t m_countedFrom = 0;          // the first file frame the two counters above count
    float m_peak = 0.0f;
    std::vector<std::string> m_decoderLines;   // what the decoder printed
    std::vector<std::string> m_warnings;

    std::vector<float> m_interleaved;   // one chunk of the file's frames

    std::shared_ptr<const Score> m_score;        // a MIDI file's, else null
    std::unique_ptr<ScoreRenderer> m_renderer;   // made at the first read, unless shared
    std::shared_ptr<RenderedScore> m_rendered;   // the shared rendering, if any
    int64_t m_renderedFrom = 0;                  // the next of its samples to read
    bool m_scoreStarted = false;                 // the first read has come
    double m_leadInSec = 0;                      // as asked for; leadInSec() is what is read
    int64_t m_leadInLeft = 0;                    // lead-in samples not yet read

    // Resampling (only when the rates differ).
    std::unique_ptr<SRC_STATE, ResamplerDeleter> m_resampler;
    double m_ratio = 1.0;               // output rate / file rate
    std::vector<float> m_pending;       // mono input not yet taken by the resampler
    size_t m_pendingPos = 0;
    size_t m_pendingLen = 0;
    bool m_inputEnded = false;
    bool m_outputEnded = false;
};

// Warnings about what a fully read input holds: no numbers at all, some
// that are not numbers, digital silence, or no sound above -60 dBFS. Each
// names the input; those that leave nothing to match end with ": " and
// consequence ("the alignment is meaningless").
std::vector<std::string> contentWarnings(const AudioInput &input, const std::string &consequence);

// The same from an input's counts: the samples decoded and those of them
// that were not numbers (each channel's counted separately) and the
// largest magnitude of the others; what names the input.
std::vector<std::string> contentWarnings(const std::string &what, int64_t samplesDecoded, int64_t nonFiniteSamples,
                                         float peakLevel, const std::string &consequence);

}

#endif
