#include "DuettoVampPlugin.h"

#include "Diagnostics.h"
#include "DuettoParameterTable.h"
#include "DuettoRules.h"
#include "RunSettings.h"

#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

pthread_mutex_t DuettoVampPlugin::m_serialisingMutex;
bool DuettoVampPlugin::m_serialisingMutexInitialised = false;

namespace {

// Serialised runs share one gate, guarded by m_serialisingMutex. The thread
// that holds the gate may start further serialised runs of its own (each adds
// a hold) without waiting on itself, while other threads wait until every
// hold has been given back. Holds are counted instead of being tied to a
// locked pthread mutex so that a run may also end on another thread than the
// one it started on.
pthread_once_t serialisingOnce = PTHREAD_ONCE_INIT;
pthread_cond_t serialisingFree;
pthread_t serialisingHolder;
int serialisingHolds = 0;

// A feature without a timestamp whose values are the vector's, each
// narrowed to float.
Vamp::Plugin::Feature
untimedFeature(const std::vector<double> &values)
{
    Vamp::Plugin::Feature feature;
    feature.hasTimestamp = false;
    feature.values.reserve(values.size());
    for (double v : values) feature.values.push_back(float(v));
    return feature;
}

// Seconds as a double, at full nanosecond resolution.
double
toSeconds(const Vamp::RealTime &t)
{
    return t.sec + t.nsec / 1e9;
}

// Seconds as a double, truncated to whole milliseconds.
double
toSecondsMsec(const Vamp::RealTime &t)
{
    return t.sec + t.msec() / 1000.0;
}

} // namespace

void
DuettoVampPlugin::createSerialisingMutex()
{
    pthread_mutex_init(&m_serialisingMutex, nullptr);
    pthread_cond_init(&serialisingFree, nullptr);
    m_serialisingMutexInitialised = true;
}

void
DuettoVampPlugin::endRun()
{
    m_pipeline.reset();
    unlockSerialisation();
}

template <typename Body>
bool
DuettoVampPlugin::guarded(const char *operation, const char *consequence, Body body)
{
    // The line is written inside the handler: what() belongs to the
    // exception object, which goes when the handler ends.
    auto report = [&](const char *what) {
        Diagnostics::stream() << "ERROR: DuettoVampPlugin::" << operation << ": " << what
                              << "; " << consequence << std::endl;
    };
    try {
        body();
        return true;
    } catch (const char *message) {
        report(message);
    } catch (const std::exception &e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
    endRun();
    m_idleReported = true;
    return false;
}

DuettoVampPlugin::DuettoVampPlugin(float inputSampleRate) :
    Plugin(inputSampleRate),
    m_stepSize(stepSizeFor(inputSampleRate)),
    m_stepTime(defaultStepTime),
    m_blockSize(blockSizeRequired),
    m_serialise(DuettoParameterTable::defaultSerialise),
    m_begin(true),
    m_locked(false),
    m_smooth(DuettoParameterTable::defaultSmooth),
    m_initialised(false),
    m_idleReported(false),
    m_params(defaultStepTime),
    m_defaultParams(defaultStepTime),
    m_feParams(inputSampleRate, blockSizeRequired),
    m_defaultFeParams(inputSampleRate, blockSizeRequired),
    m_fcParams(),
    m_defaultFcParams(),
    // The numbers that getOutputDescriptors gives the outputs, set here too
    // so that a caller that never asks for the descriptors still gets
    // features on the right outputs.
    m_pathOutNo(0),
    m_abOutNo(1),
    m_baOutNo(2),
    m_abDivOutNo(3),
    m_abRatioOutNo(4),
    m_aFeaturesOutNo(5),
    m_bFeaturesOutNo(6)
{
    std::string reason;
    if (RunSettings::checkConfiguration(inputSampleRate, 2, m_stepSize, m_blockSize, reason) ==
        RunSettings::RateBelowMinimum) {
        Diagnostics::stream() << "DuettoVampPlugin::DuettoVampPlugin: " << reason
                              << ", plugin will refuse to initialise" << std::endl;
    }

    // Objects may be constructed at the same moment on different threads:
    // the once-guard creates the mutex exactly once.
    pthread_once(&serialisingOnce, &DuettoVampPlugin::createSerialisingMutex);
}

DuettoVampPlugin::~DuettoVampPlugin()
{
    endRun();
}

std::string
DuettoVampPlugin::getIdentifier() const
{
    return "duetto";
}

std::string
DuettoVampPlugin::getName() const
{
    return "Duetto Performance Aligner";
}

std::string
DuettoVampPlugin::getDescription() const
{
    return "Calculate alignment between two performances in separate channel inputs";
}

std::string
DuettoVampPlugin::getMaker() const
{
    return "The Duetto developers";
}

std::string
DuettoVampPlugin::getCopyright() const
{
    return "Copyright (c) 2026 the Duetto developers. MIT licence";
}

int
DuettoVampPlugin::getPluginVersion() const
{
    return 2;
}

DuettoVampPlugin::ParameterList
DuettoVampPlugin::getParameterDescriptors() const
{
    // Defaults are the parameters' values in the default settings records.
    const DuettoParameterTable::Settings defaults {
        m_defaultFeParams, m_defaultFcParams, m_defaultParams,
        DuettoParameterTable::defaultSerialise, DuettoParameterTable::defaultSmooth
    };
    ParameterList list;
    for (const DuettoParameterTable::Entry &entry : DuettoParameterTable::entries()) {
        ParameterDescriptor desc;
        desc.identifier = entry.identifier;
        desc.name = entry.name;
        desc.description = entry.description;
        desc.unit = entry.unit;
        desc.minValue = entry.minValue;
        desc.maxValue = entry.maxValue;
        desc.defaultValue = entry.get(defaults);
        desc.isQuantized = entry.isQuantized;
        desc.quantizeStep = entry.quantizeStep;
        desc.valueNames = entry.valueNames;
        list.push_back(desc);
    }
    return list;
}

DuettoParameterTable::Settings
DuettoVampPlugin::currentSettings() const
{
    return { m_feParams, m_fcParams, m_params, m_serialise, m_smooth };
}

float
DuettoVampPlugin::getParameter(std::string name) const
{
    const DuettoParameterTable::Entry *entry = DuettoParameterTable::find(name);
    return entry ? entry->get(currentSettings()) : 0.f;
}

void
DuettoVampPlugin::setParameter(std::string name, float value)
{
    // Hosts are asked to keep values inside the declared ranges; one
    // outside is bounded, one that is not a number left out, with a line.
    const std::string changed =
        RunSettings::setParameter({ m_feParams, m_fcParams, m_params, m_serialise, m_smooth },
                                  name, value);
    if (!changed.empty()) {
        Diagnostics::stream() << "WARNING: DuettoVampPlugin::setParameter: " << changed << std::endl;
    }
}

size_t
DuettoVampPlugin::getPreferredBlockSize() const
{
    return blockSizeRequired;
}

size_t
DuettoVampPlugin::getPreferredStepSize() const
{
    return stepSizeFor(m_inputSampleRate);
}

bool
DuettoVampPlugin::initialise(size_t channels, size_t stepSize, size_t blockSize)
{
    // Hosts initialise once; should one do it again, the run it had begun
    // ends first, so that its pipeline and lock are not left behind.
    endRun();
    m_initialised = false;

    std::string reason;
    switch (RunSettings::checkConfiguration(m_inputSampleRate, channels, stepSize, blockSize, reason)) {
    case RunSettings::Accepted:
        break;
    case RunSettings::RateBelowMinimum:
        Diagnostics::stream() << "DuettoVampPlugin::DuettoVampPlugin: " << reason << std::endl;
        return false;
    case RunSettings::RateNotSupported:
        Diagnostics::stream() << "ERROR: DuettoVampPlugin::initialise: " << reason << std::endl;
        return false;
    default:
        return false;
    }

    m_stepSize = int(stepSize);
    m_stepTime = RunSettings::stepTime(m_stepSize, m_inputSampleRate);
    m_blockSize = int(blockSize);

    if (!guarded("initialise", "not initialised", [this] { createMatchers(); })) {
        return false;
    }

    m_initialised = true;
    m_begin = true;
    return true;
}

void
DuettoVampPlugin::createMatchers()
{
    std::string reason;
    if (RunSettings::completeForRun(m_feParams, m_params, m_stepTime, m_stepSize, m_blockSize, reason) !=
        RunSettings::Accepted) {
        throw std::length_error(reason);
    }
    m_pipeline.reset(new DuettoPipeline(m_feParams, m_fcParams, m_params));
    m_idleReported = false;
}

void
DuettoVampPlugin::reset()
{
    endRun();
    // Before a successful initialise there is no configuration to run with.
    if (!m_initialised) return;
    guarded("reset", "no run until the next reset", [this] { createMatchers(); });
    m_begin = true;
}

DuettoVampPlugin::OutputList
DuettoVampPlugin::getOutputDescriptors() const
{
    OutputList list;

    const float outRate = 1.0f / m_stepTime;

    OutputDescriptor desc;
    desc.hasFixedBinCount = true;
    desc.binCount = 1;
    desc.hasKnownExtents = false;
    desc.sampleType = OutputDescriptor::VariableSampleRate;
    desc.sampleRate = outRate;

    desc.identifier = "path";
    desc.name = "Path";
    desc.description = "Alignment path";
    desc.unit = "";
    desc.isQuantized = true;
    desc.quantizeStep = 1;
    m_pathOutNo = int(list.size());
    list.push_back(desc);

    desc.isQuantized = false;
    desc.quantizeStep = 0;

    desc.identifier = "a_b";
    desc.name = "A-B Timeline";
    desc.description = "Timing in performance B corresponding to moments in performance A";
    desc.unit = "sec";
    m_abOutNo = int(list.size());
    list.push_back(desc);

    desc.identifier = "b_a";
    desc.name = "B-A Timeline";
    desc.description = "Timing in performance A corresponding to moments in performance B";
    desc.unit = "sec";
    m_baOutNo = int(list.size());
    list.push_back(desc);

    desc.identifier = "a_b_divergence";
    desc.name = "A-B Divergence";
    desc.description = "Difference between timings in performances A and B";
    desc.unit = "sec";
    m_abDivOutNo = int(list.size());
    list.push_back(desc);

    desc.identifier = "a_b_temporatio";
    desc.name = "A-B Tempo Ratio";
    desc.description = "Ratio of tempi between performances A and B";
    desc.unit = "";
    m_abRatioOutNo = int(list.size());
    list.push_back(desc);

    const int featureSize = FeatureExtractor(m_feParams).getFeatureSize();

    desc.identifier = "a_features";
    desc.name = "A Features";
    desc.description = "Spectral features extracted from performance A";
    desc.unit = "";
    desc.binCount = featureSize;
    desc.sampleType = OutputDescriptor::FixedSampleRate;
    m_aFeaturesOutNo = int(list.size());
    list.push_back(desc);

    desc.identifier = "b_features";
    desc.name = "B Features";
    desc.description = "Spectral features extracted from performance B";
    m_bFeaturesOutNo = int(list.size());
    list.push_back(desc);

    return list;
}

void
DuettoVampPlugin::lockSerialisation()
{
    pthread_mutex_lock(&m_serialisingMutex);
    const pthread_t self = pthread_self();
    while (serialisingHolds > 0 && !pthread_equal(serialisingHolder, self)) {
        pthread_cond_wait(&serialisingFree, &m_serialisingMutex);
    }
    serialisingHolder = self;
    ++serialisingHolds;
    pthread_mutex_unlock(&m_serialisingMutex);
    m_locked = true;
}

void
DuettoVampPlugin::unlockSerialisation()
{
    if (!m_locked) return;
    pthread_mutex_lock(&m_serialisingMutex);
    if (--serialisingHolds == 0) {
        pthread_cond_broadcast(&serialisingFree);
    }
    pthread_mutex_unlock(&m_serialisingMutex);
    m_locked = false;
}

DuettoVampPlugin::FeatureSet
DuettoVampPlugin::process(const float *const *inputBuffers, Vamp::RealTime timestamp)
{
    FeatureSet returnFeatures;

    if (!m_pipeline) {
        // Before initialise, or after the run has ended: the call's input is
        // dropped, and said so once.
        if (!m_idleReported) {
            Diagnostics::stream() << "ERROR: DuettoVampPlugin::process: no run in progress "
                                  << "(initialise or reset first); input ignored" << std::endl;
            m_idleReported = true;
        }
        return returnFeatures;
    }

    const bool completed = guarded("process", "run ended, input ignored until reset", [&] {
        if (!inputBuffers || !inputBuffers[0] || !inputBuffers[1]) {
            throw "missing input buffer";
        }

        if (m_begin) {
            if (!m_locked && m_serialise) {
                lockSerialisation();
            }
            m_startTime = timestamp;
            m_begin = false;
        }

        m_pipeline->feedFrequencyDomainAudio(inputBuffers[0], inputBuffers[1]);

        m_pipeline->extractConditionedFeatures(m_conditioned1, m_conditioned2);

        returnFeatures[m_aFeaturesOutNo].push_back(untimedFeature(m_conditioned1));
        returnFeatures[m_bFeaturesOutNo].push_back(untimedFeature(m_conditioned2));
    });

    if (!completed) {
        returnFeatures.clear();
    }
    return returnFeatures;
}

DuettoVampPlugin::FeatureSet
DuettoVampPlugin::pathToFeatures(const std::vector<int> &pathx,
                                 const std::vector<int> &pathy,
                                 int len) const
{
    FeatureSet returnFeatures;

    const unsigned int rate = (unsigned int)lrintf(m_inputSampleRate);

    int prevx = 0;
    int prevy = 0;

    for (int i = 0; i < len; ++i) {

        const int x = pathx[i];
        const int y = pathy[i];

        const Vamp::RealTime xt = Vamp::RealTime::frame2RealTime(frameStartSample(m_stepSize, x), rate);
        const Vamp::RealTime yt = Vamp::RealTime::frame2RealTime(frameStartSample(m_stepSize, y), rate);

        Feature feature;
        feature.hasTimestamp = true;
        feature.timestamp = m_startTime + xt;
        feature.values.push_back(float(toSeconds(yt)));
        returnFeatures[m_pathOutNo].push_back(feature);

        if (x != prevx) {

            feature.values[0] = float(toSecondsMsec(yt));
            returnFeatures[m_abOutNo].push_back(feature);

            const Vamp::RealTime diff = yt - xt;
            feature.values[0] = float(toSecondsMsec(diff));
            returnFeatures[m_abDivOutNo].push_back(feature);

            if (i > 0) {
                // Slope of A's frames against B's over the last (up to)
                // 100 path points.
                const int lookback = (i < 100 ? i : 100);
                const int xdiff = x - pathx[i - lookback];
                const int ydiff = y - pathy[i - lookback];
                if (xdiff != 0 && ydiff != 0) {
                    const float ratio = float(ydiff) / float(xdiff);
                    if (ratio < 8.f && ratio > 0.125f) {
                        feature.values[0] = ratio;
                        returnFeatures[m_abRatioOutNo].push_back(feature);
                    }
                }
            }
        }

        if (y != prevy) {
            feature.timestamp = m_startTime + yt;
            feature.values[0] = float(toSecondsMsec(xt));
            returnFeatures[m_baOutNo].push_back(feature);
        }

        prevx = x;
        prevy = y;
    }

    return returnFeatures;
}

DuettoVampPlugin::FeatureSet
DuettoVampPlugin::getRemainingFeatures()
{
    FeatureSet returnFeatures;

    // Without a pipeline (before initialise, or once the run has ended)
    // there is nothing to add.
    if (m_pipeline) {
        guarded("getRemainingFeatures", "run ended without alignment", [&] {
            m_pipeline->finish();

            std::vector<int> pathx;
            std::vector<int> pathy;
            const int len = m_pipeline->getFinder()->retrievePath(m_smooth, pathx, pathy);

            returnFeatures = pathToFeatures(pathx, pathy, len);
        });
    }

    endRun();
    return returnFeatures;
}
