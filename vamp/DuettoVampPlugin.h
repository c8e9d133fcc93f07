#ifndef DUETTO_VAMP_PLUGIN_H
#define DUETTO_VAMP_PLUGIN_H

#include <vamp-sdk/Plugin.h>

#include "DuettoParameterTable.h"
#include "DuettoPipeline.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Matcher.h"

#include <pthread.h>

#include <memory>
#include <vector>

/**
 * The Vamp face of the aligner: identity, the nine parameters, the seven
 * outputs, configuration checks, the intake of each process call (one FFT
 * block of performance A on channel 0, one of B on channel 1) and the
 * end-of-run alignment outputs. Owns one
 * DuettoPipeline per run. With "serialise" on, a run holds a process-wide
 * lock from its first process call until getRemainingFeatures, reset or
 * destruction, so serialised runs in one process follow one another.
 *
 * Nothing thrown inside reaches the host: a failure during process or
 * getRemainingFeatures is reported on the error stream, the run ends (its
 * pipeline and lock are released) and the call returns an empty feature
 * set; further input is ignored until reset. Calls out of order (process
 * or getRemainingFeatures before initialise or after the run has ended,
 * reset before initialise) do nothing harmful.
 */
class DuettoVampPlugin : public Vamp::Plugin
{
public:
    explicit DuettoVampPlugin(float inputSampleRate);
    virtual ~DuettoVampPlugin();

    DuettoVampPlugin(const DuettoVampPlugin &) = delete;
    DuettoVampPlugin &operator=(const DuettoVampPlugin &) = delete;

    std::string getIdentifier() const override;
    std::string getName() const override;
    std::string getDescription() const override;
    std::string getMaker() const override;
    std::string getCopyright() const override;
    int getPluginVersion() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string name) const override;
    void setParameter(std::string name, float value) override;

    bool initialise(size_t channels, size_t stepSize, size_t blockSize) override;
    void reset() override;

    InputDomain getInputDomain() const override { return FrequencyDomain; }

    size_t getPreferredBlockSize() const override;
    size_t getPreferredStepSize() const override;
    size_t getMinChannelCount() const override { return 2; }
    size_t getMaxChannelCount() const override { return 2; }

    OutputList getOutputDescriptors() const override;

    FeatureSet process(const float *const *inputBuffers, Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

protected:
    /**
     * Builds the whole pipeline for a run, not only the matchers: the
     * extractor, conditioner, both matchers, the feeder and its finder,
     * from the settings records as they stand (the hop time and FFT size
     * from initialise). Throws std::length_error for settings whose band
     * would need more than 2 GiB of newest rows, and whatever allocation
     * throws.
     */
    void createMatchers();

    /** The settings the parameters read, as they stand. */
    DuettoParameterTable::Settings currentSettings() const;

    /**
     * The path, timeline, divergence and tempo-ratio features of the first
     * len points of a path (x: frames of B, y: frames of A), stamped from
     * m_startTime. Reads m_stepSize, the input rate and the output numbers.
     */
    FeatureSet pathToFeatures(const std::vector<int> &pathx,
                              const std::vector<int> &pathy,
                              int len) const;

    /** Takes the serialisation lock for this object's run. */
    void lockSerialisation();

    /** Gives the lock back if this object holds it. */
    void unlockSerialisation();

    /** Deletes the run's pipeline, if any, and gives back the lock. */
    void endRun();

    /**
     * Runs body; if it throws, ends the run and writes one line, "ERROR:
     * DuettoVampPlugin::<operation>: <what>; <consequence>", to the error
     * stream. Returns whether body completed.
     */
    template <typename Body>
    bool guarded(const char *operation, const char *consequence, Body body);

    std::unique_ptr<DuettoPipeline> m_pipeline;
    Vamp::RealTime m_startTime;
    int m_stepSize;
    float m_stepTime;
    int m_blockSize;
    bool m_serialise;
    bool m_begin;
    bool m_locked;
    bool m_smooth;

    /** initialise has succeeded, so reset may create a pipeline. */
    bool m_initialised;

    /** Input without a run has been reported once; cleared by a new run. */
    bool m_idleReported;

    /**
     * The latest block's conditioned vectors, read back from the pipeline
     * into the same storage every block.
     */
    std::vector<double> m_conditioned1;
    std::vector<double> m_conditioned2;
    Matcher::Parameters m_params;
    Matcher::Parameters m_defaultParams;
    FeatureExtractor::Parameters m_feParams;
    FeatureExtractor::Parameters m_defaultFeParams;
    FeatureConditioner::Parameters m_fcParams;
    FeatureConditioner::Parameters m_defaultFcParams;

    mutable int m_pathOutNo;
    mutable int m_abOutNo;
    mutable int m_baOutNo;
    mutable int m_abDivOutNo;
    mutable int m_abRatioOutNo;
    mutable int m_aFeaturesOutNo;
    mutable int m_bFeaturesOutNo;

    /**
     * Guards the serialisation state below; created once per process, the
     * first construction doing it under pthread_once.
     */
    static pthread_mutex_t m_serialisingMutex;
    static bool m_serialisingMutexInitialised;

private:
    friend struct PluginTestAccess;

    static void createSerialisingMutex();
};

#endif
