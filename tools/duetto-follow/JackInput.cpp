/*
 * Captures live audio from a running JACK server and hands it out as mono samples at the rate the
 * caller asked for. Samples cross two threads: JACK's process callback mixes the ports into a
 * lock-free ring and posts a semaphore, then the reading thread drains the ring, drops the leading
 * zeros, resamples if needed and pushes into a SampleQueue, from which read() pops. Atomic flags
 * carry start, stop and the loss of the server between the threads. The constructor does the JACK
 * setup, start() launches the reading thread, and the destructor joins it before releasing what it
 * uses.
 */
#include "JackInput.h"

#include "AnalysisSettings.h"
#include "DuettoRules.h"
#include "Failure.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <thread>

namespace duetto::follow {

using duetto::Failure;
using duetto::quoted;

namespace {

// What the ring between JACK's process thread and the reading thread
// holds: 4 s at 48 kHz. The reading thread empties it within a period;
// only a reading thread held up for seconds loses audio, and says so.
const size_t ringSamples = 1 << 18;

// libjack writes its own notes to stderr (a server it cannot reach, among
// them); the follower says what went wrong in one line of its own.
void quiet(const char *) { }

class JackLive : public LiveInput {
public:
    JackLive(const std::string &clientName, const std::vector<std::string> &sources, int outputRateHz) :
        m_queue(outputRateHz)
    {
        // Set before the client is opened, so that a failed open stays quiet too. Both functions
        // apply to the whole process, not to one client.
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
        jack_status_t status;
        m_client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
        if (!m_client) {
            if (status & JackServerFailed) throw Failure("--jack: no JACK server is running (start one: jackd, or PipeWire's JACK service)");
            if (status & JackNameNotUnique) throw Failure("--jack: the JACK client name " + quoted(clientName) + " is taken");
            if (status & JackInvalidOption) throw Failure("--jack: " + quoted(clientName) + " is not a name JACK takes");
            throw Failure("--jack: cannot open a JACK client (status 0x" + hex(status) + ")");
        }
        // JACK may have altered the requested name to make it unique, so messages from here on use
        // the name it gave.
        m_name = jack_get_client_name(m_client);
        const int rateHz = int(jack_get_sample_rate(m_client));
        if (analysisRate(rateHz) == 0) {
            throw Failure("--jack: the JACK server runs at " + std::to_string(rateHz) + " Hz, below the " +
                          std::to_string(int(sampleRateMin)) + " Hz the analysis needs");
        }
        // Left empty when the rates agree; readAll() then passes the ring's samples on as they
        // are.
        if (rateHz != outputRateHz) m_resampler.reset(new StreamResampler(rateHz, outputRateHz));

        // Every source is checked before anything is connected.
        for (const std::string &source : sources) {
            const jack_port_t *port = jack_port_by_name(m_client, source.c_str());
            if (!port) {
                throw Failure("--connect " + quoted(source) + ": the JACK server has no such port (jack_lsp lists them)");
            }
            if (!(jack_port_flags(port) & JackPortIsOutput)) {
                throw Failure("--connect " + quoted(source) + ": not an output port, nothing comes from it");
            }
        }
        // With no sources one unconnected port, in_1, is still made, which can be connected from
        // outside later. Otherwise ports and sources share their index: two sources give in_1 and
        // in_2.
        const size_t count = std::max<size_t>(1, sources.size());
        for (size_t k = 0; k < count; ++k) {
            const std::string portName = "in_" + std::to_string(k + 1);
            jack_port_t *port = jack_port_register(m_client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   JackPortIsInput | JackPortIsTerminal, 0);
            if (!port) throw Failure("--jack: cannot make the JACK port " + quoted(m_name + ":" + portName));
            m_ports.push_back(port);
        }
        m_ring = jack_ringbuffer_create(ringSamples * sizeof(float));
        if (!m_ring || sem_init(&m_wake, 0, 0) != 0) throw Failure("--jack: cannot set up the audio buffer");
        m_semaphore = true;
        // process() uses the ports, the ring and the semaphore, so all of them exist before
        // activation lets JACK call it. JACK also wants its callbacks set while the client is
        // inactive.
        jack_set_process_callback(m_client, process, this);
        jack_on_info_shutdown(m_client, shutdown, this);
        jack_set_xrun_callback(m_client, xrun, this);
        if (jack_activate(m_client) != 0) throw Failure("--jack: cannot activate the JACK client " + quoted(m_name));
        m_active = true;
        // JACK connects ports of active clients only, hence after jack_activate(). EEXIST means
        // the connection is already there, which is what was wanted.
        for (size_t k = 0; k < sources.size(); ++k) {
            const int error = jack_connect(m_client, sources[k].c_str(), jack_port_name(m_ports[k]));
            if (error != 0 && error != EEXIST) {
                throw Failure("--connect " + quoted(sources[k]) + ": JACK refuses to connect it to " +
                              quoted(jack_port_name(m_ports[k])));
            }
        }
    }

    ~JackLive() override {
        // The reading thread is joined first because it uses the ring and the semaphore. The
        // client is closed before the ring is freed because process() writes into it.
        stop();
        if (m_thread.joinable()) m_thread.join();
        if (m_client) {
            if (m_active && !m_serverGone) jack_deactivate(m_client);
            jack_client_close(m_client);
        }
        if (m_ring) jack_ringbuffer_free(m_ring);
        if (m_semaphore) sem_destroy(&m_wake);
    }

    void start() override {
        m_thread = std::thread([this] { readAll(); });
    }

    size_t read(float *out, size_t count) override { return m_queue.pop(out, count); }

    void stop() override {
        // The flag is set before the post, so the woken thread finds it. Stopping the queue frees
        // a reading thread blocked in push() and a caller blocked in read(); the post ends the
        // wait for JACK.
        m_stopping = true;
        m_queue.stop();
        if (m_semaphore) sem_post(&m_wake);
    }

    std::string endWarning() const override {
        // Both losses can be reported in one line: 512 lost samples and 1 xrun give two parts
        // joined by "; ".
        std::string warning;
        const size_t lost = m_lost;
        if (lost > 0) warning = "the follower fell behind JACK and lost " + std::to_string(lost) + " samples of the live input";
        const int xruns = m_xruns;
        if (xruns > 0) {
            warning += std::string(warning.empty() ? "" : "; ") + "JACK missed " + std::to_string(xruns) +
                       (xruns == 1 ? " cycle" : " cycles") + " (xruns), which lose audio";
        }
        return warning;
    }

    std::string description() const override {
        std::string ports;
        for (jack_port_t *port : m_ports) ports += (ports.empty() ? "" : ", ") + std::string(jack_port_name(port));
        return "JACK " + std::string(m_ports.size() == 1 ? "port " : "ports ") + ports;
    }

private:
    static std::string hex(unsigned value) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    // JACK's process thread: the ports' mean into the ring, nothing that
    // can wait. Before start() nothing is kept.
    static int process(jack_nframes_t frames, void *arg) {
        JackLive &self = *static_cast<JackLive *>(arg);
        // The reading thread sets m_started itself, so cycles are discarded until there is someone
        // to drain the ring.
        if (!self.m_started) return 0;
        const float *buffers[64];
        const size_t ports = std::min<size_t>(self.m_ports.size(), 64);
        for (size_t p = 0; p < ports; ++p) {
            buffers[p] = static_cast<const float *>(jack_port_get_buffer(self.m_ports[p], frames));
        }
        jack_ringbuffer_data_t space[2];
        // Free space comes in up to two stretches, since it may wrap round the end of the ring.
        // With 256 frames and room for 100 samples before the wrap, the first stretch takes 100
        // and the second 156.
        jack_ringbuffer_get_write_vector(self.m_ring, space);
        size_t done = 0;
        for (const jack_ringbuffer_data_t &part : space) {
            float *out = reinterpret_cast<float *>(part.buf);
            // Rounded down to whole samples, so that no sample is split at the wrap.
            const size_t room = part.len / sizeof(float);
            for (size_t i = 0; i < room && done < frames; ++i, ++done) {
                float sum = 0.0f;
                for (size_t p = 0; p < ports; ++p) sum += buffers[p][done];
                // The mean of the ports: 0.5 and 0.1 give 0.3.
                out[i] = sum / float(ports);
            }
        }
        // Makes the samples visible to the reading thread, so it has to come after they are
        // written.
        jack_ringbuffer_write_advance(self.m_ring, done * sizeof(float));
        // When the ring is full the newest frames are dropped and counted, since this thread must
        // not wait for room.
        if (done < frames) self.m_lost += frames - done;
        sem_post(&self.m_wake);
        return 0;
    }

    // A cycle the server missed (an xrun) loses or repeats audio.
    static int xrun(void *arg) {
        JackLive &self = *static_cast<JackLive *>(arg);
        if (self.m_started) ++self.m_xruns;
        return 0;
    }

    static void shutdown(jack_status_t, const char *reason, void *arg) {
        JackLive &self = *static_cast<JackLive *>(arg);
        self.m_reason = reason ? reason : "";
        self.m_serverGone = true;
        sem_post(&self.m_wake);
    }

    // The reading thread: the ring emptied into the queue as JACK fills it.
    void readAll() {
        m_started = true;
        // As large as the ring, so that one read can take everything it holds.
        std::vector<float> block(ringSamples);
        std::vector<float> resampled;
        try {
            for (;;) {
                struct timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                // sem_timedwait() wants an absolute time with tv_nsec below one second: 0.9 s +
                // 0.2 s becomes one more second and 0.1 s.
                until.tv_nsec += 200 * 1000 * 1000;
                if (until.tv_nsec >= 1000000000) {
                    until.tv_sec += 1;
                    until.tv_nsec -= 1000000000;
                }
                // Because the deadline is absolute, a retry after a signal does not lengthen the
                // wait. A timeout goes on just as a post does, so the flags and the ring are
                // looked at even when JACK is silent.
                while (sem_timedwait(&m_wake, &until) != 0 && errno == EINTR) { }
                if (m_stopping) return;
                // Read before the ring is drained: when it is true, the audio written before the
                // server went is taken in this same pass. Read afterwards, it could end the input
                // with samples still in the ring.
                const bool gone = m_serverGone;
                const size_t got = jack_ringbuffer_read(m_ring, reinterpret_cast<char *>(block.data()),
                                                        jack_ringbuffer_read_space(m_ring) / sizeof(float) * sizeof(float)) /
                                   sizeof(float);
                // Leading zeros are skipped up to the first sounding sample: 0, 0, 0.2, 0 gives
                // from = 2, and 0.2, 0 go on. Later zeros are kept, since m_sounding stays true. A
                // block of zeros alone leaves from == got, an empty push.
                size_t from = 0;
                if (!m_sounding) {
                    while (from < got && block[from] == 0.0f) ++from;
                    m_sounding = from < got;
                }
                if (!m_resampler) {
                    m_queue.push(block.data() + from, got - from);
                } else if (m_sounding) {
                    // At the server's end, the converter's tail too.
                    resampled.clear();
                    m_resampler->process(block.data() + from, got - from, gone, resampled);
                    m_queue.push(resampled.data(), resampled.size());
                }
                if (gone) {
                    // m_reason is a plain string; reading it here needs no lock because gone was
                    // seen true, and the flag is set after the string.
                    const std::string reason = m_reason.empty() ? "" : " (" + m_reason + ")";
                    // The audio was pushed first, so read() hands out what is left before it
                    // throws this failure.
                    m_queue.end("the JACK server went away" + reason);
                    return;
                }
            }
        } catch (...) {
            // An exception leaving the thread's function would end the program, so its message
            // goes to read() through the queue.
            m_queue.end(duetto::currentErrorMessage());
        }
    }

    jack_client_t *m_client = nullptr;
    std::string m_name;
    std::vector<jack_port_t *> m_ports;
    jack_ringbuffer_t *m_ring = nullptr;
    sem_t m_wake;                           // posted by the process thread, shutdown and stop()
    bool m_semaphore = false;
    bool m_active = false;
    std::atomic<bool> m_started { false };
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_serverGone { false };
    std::string m_reason;                   // written before m_serverGone is set
    // Counted at the server's rate, before any resampling.
    std::atomic<size_t> m_lost { 0 };
    std::atomic<int> m_xruns { 0 };
    bool m_sounding = false;                // a sample other than zero has come
    std::unique_ptr<StreamResampler> m_resampler;
    SampleQueue m_queue;
    std::thread m_thread;
};

}

std::unique_ptr<LiveInput>
openJackInput(const std::string &clientName, const std::vector<std::string> &sources, int outputRateHz)
{
    return std::unique_ptr<LiveInput>(new JackLive(clientName, sources, outputRateHz));
}

}
