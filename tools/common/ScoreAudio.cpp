#include "ScoreAudio.h"

#include "Failure.h"

#include <fluidsynth.h>

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace duetto {

const char *const defaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

namespace {

std::string &soundFontSetting()
{
    // Built on first use, so the setting exists even when static initialisation elsewhere asks for
    // it.
    static std::string path = defaultSoundFont;
    return path;
}

// The release tail rendered after the last note ends, and how far past it
// the tracks' own end is still taken as the piece's.
const double releaseTailSec = 1.0;
const double trackEndWithinSec = 5.0;
// Notes beyond this are no score anyone plays (and no input the plug-in takes).
const double longestScoreSec = 24 * 3600.0;
const size_t mostBeats = 10000000;

// A variable-length quantity at data[pos], advancing pos; the reader has
// checked it.
unsigned long variableLength(const std::vector<uint8_t> &data, size_t &pos)
{
    // Each byte adds seven bits, highest first, and a clear top bit ends the number: 0x81 0x00
    // gives (1 << 7) | 0 = 128.
    unsigned long value = 0;
    while (pos < data.size()) {
        const uint8_t b = data[pos++];
        value = (value << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
    }
    return value;
}

std::string hoursText(double sec)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", sec / 3600.0);
    return text;
}

// fluidsynth prints its messages on stderr; the programs say what went wrong
// in their own words instead.
void quietSynthesizer()
{
    // The log functions belong to the whole process, so setting them once is enough; call_once
    // lets renderers be built on several threads at a time.
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
            fluid_set_log_function(level, nullptr, nullptr);
        }
    });
}

}

bool
isMidiFile(const std::string &path)
{
    // Only a regular file is looked into: reading the start of a pipe (a
    // named one, or a shell's <(...)) would take it from the decoder.
    struct stat st;
    // Checked before opening, because merely opening a named pipe can block until a writer comes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    char magic[4] = { 0, 0, 0, 0 };
    // A file shorter than four bytes fails the read and so is not a MIDI file.
    return file.read(magic, 4) && std::equal(magic, magic + 4, "MThd");
}

void
setSoundFont(const std::string &path)
{
    soundFontSetting() = path;
}

const std::string &
soundFont()
{
    return soundFontSetting();
}

void
checkSoundFont(const std::string &what)
{
    const std::string &path = soundFont();
    struct stat st;
    // Opening tests the permission to read, which stat does not, and directories are ruled out
    // because fopen may accept one for reading. The content is judged only when a renderer loads
    // the file.
    std::FILE *probe = ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (probe) {
        std::fclose(probe);
        return;
    }
    throw Failure("no SoundFont " + quoted(path) + " to render " + what +
                  " with: name one with --soundfont FILE, or install fluid-soundfont-gm or timgm6mb-soundfont");
}

Score
Score::read(const std::string &path, const std::string &what)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw Failure("cannot read " + what);
    return fromBytes(bytes, what);
}

Score
Score::fromBytes(const std::vector<uint8_t> &bytes, const std::string &what)
{
    midi::MidiFile file;
    try {
        file = midi::MidiFile::parse(bytes);
    } catch (const midi::MidiError &e) {
        throw Failure("cannot read " + what + ": " + e.what());
    }
    if (file.format == 2) {
        throw Failure(what + " is a format 2 MIDI file (independent patterns), not one piece to play");
    }

    // The tick stays beside the event because the sort goes by it: an exact integer, where the
    // seconds are computed.
    struct Timed {
        double sec;
        unsigned long tick;
        Event event;
    };
    std::vector<Timed> timed;
    double tracksEndSec = 0;
    const midi::TempoMap clock(file);
    // The score takes the division and the tempo map here, since file is emptied further down and
    // beats() needs both.
    Score score(file.division, clock);
    score.m_what = what;
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        for (const midi::MidiEvent &e : file.tracks[t].events) {
            if (e.isTempo() && e.tempoMicroseconds() == 0) {
                throw Failure(what + " sets a tempo of 0 microseconds a quarter note (track " +
                              std::to_string(t + 1) + ", tick " + std::to_string(e.tick) + ")");
            }
        }
    }
    for (const midi::MidiTrack &track : file.tracks) {
        for (const midi::MidiEvent &e : track.events) {
            const double sec = clock.secondsAt(double(e.tick));
            tracksEndSec = std::max(tracksEndSec, sec);
            // The lower number is stored as a power of two: 6/8 arrives as 6 and 3. The values are
            // checked only in beats(), so a score with an unusable signature can still be
            // rendered.
            if (e.isMeta(0x58) && e.data.size() >= 5) score.m_signatures.push_back({ e.tick, e.data[3], e.data[4] });
            const uint8_t status = e.data.empty() ? 0 : e.data[0];
            Event event;
            event.sec = sec;
            event.bytes[0] = status;
            event.bytes[1] = e.data.size() > 1 ? e.data[1] : 0;
            event.bytes[2] = e.data.size() > 2 ? e.data[2] : 0;
            // Channel messages only. Meta events are not kept as events: tempo already acts
            // through the clock, and time signatures were stored above.
            if (status >= 0x80 && status < 0xf0) {
                timed.push_back({ sec, e.tick, event });
            } else if (status == 0xf0) {
                // Skips the status byte and the length, then drops the closing 0xf7, as
                // fluid_synth_sysex takes the data without its framing. From f0 05 7e 7f 09 01 f7
                // the payload is 7e 7f 09 01.
                size_t pos = 1;
                variableLength(e.data, pos);
                std::vector<uint8_t> payload(e.data.begin() + long(pos), e.data.end());
                if (!payload.empty() && payload.back() == 0xf7) payload.pop_back();
                score.m_sysex.push_back(std::move(payload));
                // The size after the push is the index plus one, which leaves 0 to mean no
                // system-exclusive data.
                event.sysex = uint32_t(score.m_sysex.size());
                timed.push_back({ sec, e.tick, event });
            }
        }
    }
    file = midi::MidiFile();   // what is kept of it is in timed now
    // In time order; events at one time in the order of the tracks.
    std::stable_sort(timed.begin(), timed.end(), [](const Timed &x, const Timed &y) { return x.tick < y.tick; });

    // One count per channel and key, not a flag, because a key can be struck again before its
    // first note is released. Channel 2, key 60 is at 2 * 128 + 60 = 316.
    std::vector<int> sounding(16 * 128, 0);
    size_t notes = 0;
    bool hanging = false;
    for (const Timed &t : timed) {
        const uint8_t kind = t.event.bytes[0] & 0xf0;
        const size_t key = size_t(t.event.bytes[0] & 0x0f) * 128 + t.event.bytes[1];
        // A note-on with velocity 0 is a release and falls through to the next branch, where a
        // release with no note sounding is ignored and does not lengthen the piece.
        if (kind == 0x90 && t.event.bytes[2] > 0) {
            ++sounding[key];
            ++notes;
            score.m_lastNoteEndSec = std::max(score.m_lastNoteEndSec, t.sec);
        } else if ((kind == 0x80 || kind == 0x90) && sounding[key] > 0) {
            --sounding[key];
            score.m_lastNoteEndSec = std::max(score.m_lastNoteEndSec, t.sec);
        }
        score.m_events.push_back(t.event);
    }
    // Swapping with an empty vector gives the memory back now; clear() would keep it.
    std::vector<Timed>().swap(timed);
    for (int n : sounding) hanging = hanging || n > 0;
    // A note never released is taken to sound until the latest event of any track.
    if (hanging) score.m_lastNoteEndSec = std::max(score.m_lastNoteEndSec, tracksEndSec);
    if (notes == 0) throw Failure(what + " has no notes to play");
    if (!(score.m_lastNoteEndSec <= longestScoreSec)) {
        throw Failure(what + "'s notes run to " + hoursText(score.m_lastNoteEndSec) +
                      " hours, past any sensible end");
    }
    // With the last note ending at 100 s, tracks ending at 103 s give 103, tracks ending at 160 s
    // give 105, and tracks ending with the note give 101.
    score.m_durationSec = std::max(score.m_lastNoteEndSec + releaseTailSec,
                                   std::min(tracksEndSec, score.m_lastNoteEndSec + trackEndWithinSec));
    return score;
}

std::vector<ScoreBeat>
Score::beats() const
{
    // The top bit marks SMPTE time. With it clear the division is ticks per quarter note, which
    // the beat length below relies on.
    if (m_division & 0x8000) {
        throw Failure(m_what + " counts time in SMPTE frames, which have no bars or beats");
    }
    std::vector<Signature> signatures = m_signatures;
    for (const Signature &s : signatures) {
        if (s.perBar < 1 || s.unitLog2 > 6) {
            throw Failure(m_what + " has a time signature of " + std::to_string(s.perBar) + "/2^" +
                          std::to_string(s.unitLog2) + " at tick " + std::to_string(s.tick) +
                          ", which counts no beats");
        }
    }
    std::stable_sort(signatures.begin(), signatures.end(),
                     [](const Signature &x, const Signature &y) { return x.tick < y.tick; });

    const midi::TempoMap &clock = m_clock;
    const double endTick = clock.tickAt(m_lastNoteEndSec);
    std::vector<ScoreBeat> beats;
    Signature current { 0, 4, 2 };
    size_t nextSignature = 0;
    double tick = 0;
    long bar = 1;
    int beat = 1;
    for (;;) {
        // Signatures at or before this beat take effect here; one that
        // falls within a bar starts the next one.
        while (nextSignature < signatures.size() && double(signatures[nextSignature].tick) <= tick + 1e-6) {
            const Signature &s = signatures[nextSignature++];
            if (double(s.tick) < tick - 1e-6) continue;   // at or before tick 0 only
            // Taking the signature's own tick drops any rounding gathered in the steps. Of several
            // signatures at one tick, the last one in the sorted order holds.
            tick = double(s.tick);
            current = s;
            // A beat other than 1 means the bar was cut short, so a new one starts; on a bar line
            // the bar has already been counted. At 480 ticks a quarter in 4/4, a signature at tick
            // 960 arrives at beat 3 and makes it bar 2, beat 1.
            if (beat != 1) {
                ++bar;
                beat = 1;
            }
        }
        // The tolerance keeps a beat that falls right at the end of the last note despite rounding
        // in tickAt.
        if (tick > endTick + 1e-6) break;
        if (beats.size() >= mostBeats) {
            throw Failure(m_what + " has more than " + std::to_string(mostBeats) + " beats");
        }
        beats.push_back({ bar, beat, clock.secondsAt(tick) });
        // At 480 ticks a quarter, an eighth-note beat is 480 * 4 / 8 = 240 ticks. The tick is a
        // double because a beat need not be whole: 24 ticks a quarter with 64th-note beats gives
        // 1.5.
        double next = tick + double(m_division) * 4.0 / double(1 << current.unitLog2);
        // A signature before the next beat shortens this one, so that the loop stops at its tick:
        // with beats at 0 and 480 and a signature at 700, the next beat is at 700, not 960.
        if (nextSignature < signatures.size() && double(signatures[nextSignature].tick) < next - 1e-6) {
            next = double(signatures[nextSignature].tick);
        }
        tick = next;
        if (++beat > current.perBar) {
            ++bar;
            beat = 1;
        }
    }
    return beats;
}

// One synthesizer and the events it plays.
struct ScoreRenderer::Part {
    fluid_settings_t *settings = nullptr;
    fluid_synth_t *synth = nullptr;
    std::vector<uint32_t> events;   // indices into the score's events, in order
    // Moves only forward, so a part has to render its blocks in order from the first.
    size_t next = 0;
    std::vector<float> left, right;
    std::vector<float> mix;         // blocksAhead blocks, the two channels added
    int64_t blocksDone = 0;         // blocks rendered into mix (guarded by the renderer's mutex)

    ~Part() {
        // The synthesizer goes before the settings it was made from. Either may still be null when
        // the constructor failed partway.
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
    }

    void send(const Score &score, const Score::Event &e);
    // Renders samples [start, start + count) into to, the two channels added.
    void render(const Score &score, int rate, int64_t start, size_t count, float *to);
};

namespace {

// Every note's release (from its note-off to silence) is rendered this
// many timecents shorter than its instrument's: an eighth as long. The
// tails of released notes were most of the voices sounding at once, and
// most of the rendering's time, and the alignments keep their accuracy
// without them (a performance's tails are its own room's and instrument's).
const float releaseOffsetTimecents = -3600.0f;

const size_t blockFrames = 32768;
const size_t synthFrames = 4096;
// Blocks each part may render ahead of the one being handed out (about 3 s
// at 44.1 kHz), so that the parts go on while the reader analyses.
const int64_t blocksAhead = 4;

}

ScoreRenderer::ScoreRenderer(std::shared_ptr<const Score> score, int rateHz, const std::string &what,
                             bool threads) :
    m_score(std::move(score)),
    m_rate(rateHz),
    m_threads(threads),
    m_block(blockFrames)
{
    quietSynthesizer();
    checkSoundFont(what);
    for (int k = 0; k < renderParts; ++k) {
        m_parts.emplace_back(new Part);
        // The part is owned by m_parts before its handles are made, so a throw further down still
        // frees them through ~Part.
        Part &part = *m_parts.back();
        part.settings = new_fluid_settings();
        if (!part.settings) throw Failure("cannot start the synthesizer for " + what);
        fluid_settings_setint(part.settings, "synth.reverb.active", 0);
        fluid_settings_setint(part.settings, "synth.chorus.active", 0);
        fluid_settings_setint(part.settings, "synth.cpu-cores", 1);
        // No locking inside the synthesizer is needed, as each one is used by a single thread at a
        // time.
        fluid_settings_setint(part.settings, "synth.threadsafe-api", 0);
        // Only the samples of the instruments the score plays are read.
        fluid_settings_setint(part.settings, "synth.dynamic-sample-loading", 1);
        // Louder than the synthesizer's default (0.2), for listening; chords
        // stay below full scale.
        fluid_settings_setnum(part.settings, "synth.gain", 0.5);
        if (fluid_settings_setnum(part.settings, "synth.sample-rate", double(rateHz)) != FLUID_OK) {
            throw Failure("cannot render " + what + " at " + std::to_string(rateHz) +
                          " Hz: the synthesizer takes 8000 to 96000 Hz");
        }
        part.synth = new_fluid_synth(part.settings);
        if (!part.synth) throw Failure("cannot start the synthesizer for " + what);
        // Linear interpolation between a sample's points instead of the
        // default fourth-order one: a fifth less time, the same alignments
        // on the accuracy corpus (the analysis sees no difference above the
        // noise of a performance).
        fluid_synth_set_interp_method(part.synth, -1, FLUID_INTERP_LINEAR);
        if (fluid_synth_sfload(part.synth, soundFont().c_str(), 1) == FLUID_FAILED) {
            throw Failure("cannot load the SoundFont " + quoted(soundFont()) + " to render " + what +
                          ": it is not a SoundFont the synthesizer reads (--soundfont FILE names another)");
        }
        part.left.resize(synthFrames);
        part.right.resize(synthFrames);
        part.mix.resize(blockFrames * size_t(blocksAhead));
    }
    const std::vector<Score::Event> &events = m_score->events();
    for (size_t i = 0; i < events.size(); ++i) {
        const Score::Event &e = events[i];
        const uint8_t kind = e.bytes[0] & 0xf0;
        // A key's strikes, releases and pressure must reach the same synthesizer. As 128 is a
        // multiple of renderParts, the key number alone decides: key 61 goes to part 1 on every
        // channel.
        if (!e.sysex && (kind == 0x80 || kind == 0x90 || kind == 0xa0)) {
            const size_t key = size_t(e.bytes[0] & 0x0f) * 128 + e.bytes[1];
            m_parts[key % renderParts]->events.push_back(uint32_t(i));
        } else {
            for (auto &part : m_parts) part->events.push_back(uint32_t(i));
        }
    }
    m_total = std::llround(m_score->durationSec() * double(rateHz));
    // Rounded up, so the last block may be short: 100000 samples make 4 blocks, the last of 1696.
    m_blocks = (m_total + int64_t(blockFrames) - 1) / int64_t(blockFrames);
    if (m_threads) {
        // Started last, because the workers read the event lists and the totals without the lock.
        for (size_t k = 0; k < m_parts.size(); ++k) m_workers.emplace_back([this, k] { renderAhead(*m_parts[k]); });
    }
}

ScoreRenderer::~ScoreRenderer()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Set under the mutex so that a worker between testing the flag and going to sleep cannot
        // miss the wake-up. One in the middle of a block finishes it before it can be joined.
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread &t : m_workers) t.join();
}

int64_t
ScoreRenderer::blockLength(int64_t block) const
{
    return std::min<int64_t>(int64_t(blockFrames), m_total - block * int64_t(blockFrames));
}

float *
ScoreRenderer::slotOf(Part &part, int64_t block)
{
    // The blocks take turns in the ring: blocks 1 and 5 both use slot 1, which starts at sample
    // 32768 of mix.
    return part.mix.data() + size_t(block % blocksAhead) * blockFrames;
}

void
ScoreRenderer::renderAhead(Part &part)
{
    const Score &score = *m_score;
    for (int64_t block = 0; block < m_blocks; ++block) {
        {
            // A block's slot is free once the block blocksAhead before it is summed.
            std::unique_lock<std::mutex> lock(m_mutex);
            // With nothing summed yet, blocks 0 to 3 may be rendered; block 4 waits for block 0,
            // whose slot it overwrites.
            m_changed.wait(lock, [&] { return m_stop || block < m_blocksSummed + blocksAhead; });
            if (m_stop) return;
        }
        // Done without the lock so that the parts run side by side. The slot is this worker's
        // alone until blocksDone is raised past the block.
        part.render(score, m_rate, block * int64_t(blockFrames), size_t(blockLength(block)), slotOf(part, block));
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            part.blocksDone = block + 1;
        }
        m_changed.notify_all();
    }
}

void
ScoreRenderer::Part::send(const Score &score, const Score::Event &e)
{
    if (e.sysex) {
        const std::vector<uint8_t> &data = score.sysexData(e);
        fluid_synth_sysex(synth, reinterpret_cast<const char *>(data.data()), int(data.size()),
                          nullptr, nullptr, nullptr, 0);
        return;
    }
    const int channel = e.bytes[0] & 0x0f;
    const int a = e.bytes[1];
    const int b = e.bytes[2];
    switch (e.bytes[0] & 0xf0) {
    case 0x80: fluid_synth_noteoff(synth, channel, a); break;
    case 0x90:
        if (b == 0) {
            fluid_synth_noteoff(synth, channel, a);
        } else {
            // Set where the channel does not have it (at first, and after
            // whatever reset its generators: a system reset, a GM reset),
            // so that the voices sounding are left alone.
            if (fluid_synth_get_gen(synth, channel, GEN_VOLENVRELEASE) != releaseOffsetTimecents) {
                fluid_synth_set_gen(synth, channel, GEN_VOLENVRELEASE, releaseOffsetTimecents);
            }
            fluid_synth_noteon(synth, channel, a, b);
        }
        break;
    case 0xa0: fluid_synth_key_pressure(synth, channel, a, b); break;
    case 0xb0: fluid_synth_cc(synth, channel, a, b); break;
    case 0xc0: fluid_synth_program_change(synth, channel, a); break;
    case 0xd0: fluid_synth_channel_pressure(synth, channel, a); break;
    case 0xe0: fluid_synth_pitch_bend(synth, channel, b << 7 | a); break;
    default: break;
    }
}

void
ScoreRenderer::Part::render(const Score &score, int rate, int64_t start, size_t count, float *to)
{
    const std::vector<Score::Event> &all = score.events();
    auto sampleOf = [rate](double sec) { return std::llround(sec * double(rate)); };
    const int64_t end = start + int64_t(count);
    int64_t position = start;
    // Sends every event due by this position, then renders up to the next event, the end or
    // synthFrames samples, whichever is nearest. The next event then lies beyond the position, so
    // each round makes at least one sample.
    while (position < end) {
        while (next < events.size() && sampleOf(all[events[next]].sec) <= position) send(score, all[events[next++]]);
        int64_t until = end;
        if (next < events.size()) until = std::min<int64_t>(until, sampleOf(all[events[next]].sec));
        const size_t n = size_t(std::min<int64_t>(until - position, int64_t(synthFrames)));
        fluid_synth_write_float(synth, int(n), left.data(), 0, 1, right.data(), 0, 1);
        float *at = to + (position - start);
        for (size_t i = 0; i < n; ++i) at[i] = left[i] + right[i];
        position += int64_t(n);
    }
}

void
ScoreRenderer::fillBlock()
{
    // An empty range stays behind when no block is left, which is how render() sees the end.
    m_blockStart = 0;
    m_blockEnd = 0;
    // Read without the lock because only the reader's own thread changes it.
    const int64_t block = m_blocksSummed;
    if (block >= m_blocks) return;
    const size_t n = size_t(blockLength(block));
    if (m_threads) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] {
            return std::all_of(m_parts.begin(), m_parts.end(),
                                [&](const std::unique_ptr<Part> &p) { return p->blocksDone > block; });
        });
    } else {
        for (auto &part : m_parts) {
            part->render(*m_score, m_rate, block * int64_t(blockFrames), n, slotOf(*part, block));
        }
    }
    // The slots can be read without the lock: no part may write to them again until m_blocksSummed
    // passes this block.
    std::vector<const float *> from;
    for (auto &part : m_parts) from.push_back(slotOf(*part, block));
    for (size_t i = 0; i < n; ++i) {
        float sum = from[0][i];
        for (size_t k = 1; k < from.size(); ++k) sum += from[k][i];
        m_block[i] = sum * 0.5f;
    }
    m_blockEnd = n;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only now may the workers reuse the slots, one block further on.
        m_blocksSummed = block + 1;
    }
    m_changed.notify_all();
}

size_t
ScoreRenderer::render(float *out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        if (m_blockStart == m_blockEnd) {
            fillBlock();
            // At the end the call returns what it has so far, and later calls return 0.
            if (m_blockEnd == 0) break;
        }
        const size_t n = std::min(count - done, m_blockEnd - m_blockStart);
        std::copy(m_block.begin() + long(m_blockStart), m_block.begin() + long(m_blockStart + n), out + done);
        m_blockStart += n;
        done += n;
    }
    return done;
}

}
