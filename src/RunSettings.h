#ifndef DUETTO_RUN_SETTINGS_H
#define DUETTO_RUN_SETTINGS_H

#include "DuettoParameterTable.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Matcher.h"

#include <cstddef>
#include <string>

/**
 * What a run of the aligner is built from, and the rules that decide it:
 * the input's sample rate, the hop (step) and FFT block in samples, and
 * the nine parameter values become the three settings records a
 * DuettoPipeline takes, or a reason why no run can be built. The plug-in
 * shell holds the records of one plug-in object and calls these rules on
 * them; a program that runs the pipeline itself (the live follower) keeps
 * a Records of its own. No Vamp types, and nothing is written anywhere:
 * every refusal or change comes back to the caller as text.
 */
class RunSettings
{
public:
    /** The settings records and switches of one plug-in object or program. */
    struct Records {
        /** The plug-in's defaults for input at inputSampleRate Hz. */
        explicit Records(float inputSampleRate);

        FeatureExtractor::Parameters feParams;   // sampleRate: the input's, Hz; fftSize: the block, samples
        FeatureConditioner::Parameters fcParams;
        Matcher::Parameters params;              // hopTime: the step, seconds
        bool serialise;                          // "serialise"
        bool smooth;                             // "smooth"

        DuettoParameterTable::Settings settings() const {
            return { feParams, fcParams, params, serialise, smooth };
        }
        DuettoParameterTable::SettingsTarget target() {
            return { feParams, fcParams, params, serialise, smooth };
        }
    };

    /** Why a configuration cannot be run. */
    enum Refusal {
        Accepted,
        RateBelowMinimum,   // below sampleRateMin
        RateNotSupported,   // too high for the sample counts, or not a number
        WrongChannelCount,  // anything but two
        WrongStepOrBlock,   // a step of 0 or above half the block, or a block other than 2048
        BandTooLarge        // the band's newest rows would need more than maxNewestRowsBytes
    };

    /** Most memory a run's newest band rows may take, bytes. */
    static const double maxNewestRowsBytes;

    /**
     * Stores value for the parameter identifier (exact, case-sensitive)
     * into target. A value outside the parameter's range is brought to the
     * nearer bound and one that is not a number is left out, so that no
     * setting can make a run fail or produce values that are not numbers;
     * the text returned then says what was done ("value 70 for "zonewidth"
     * is outside 1 to 60, using 60"), and is empty when the value was taken
     * as given or the identifier names no parameter.
     */
    static std::string setParameter(const DuettoParameterTable::SettingsTarget &target,
                                    const std::string &identifier, float value);

    /**
     * Checks a host's configuration in this order: the rate, the channel
     * count, the step and block. For the two rate refusals, reason is set
     * to what is wrong ("input sample rate 4000 < min supported rate 5000");
     * the others have no reason text.
     */
    static Refusal checkConfiguration(float inputSampleRate, size_t channels,
                                      size_t stepSize, size_t blockSize,
                                      std::string &reason);

    /** The step in seconds for a step in samples: a single-precision division. */
    static float stepTime(int stepSize, float inputSampleRate);

    /**
     * Completes the records for a run at stepTimeSec and blockSize: the
     * matcher's hop time becomes the step time widened, the extractor's FFT
     * size the block. Returns BandTooLarge, with reason saying how much the
     * band would need, when the band's newest rows would take more than
     * maxNewestRowsBytes (a small step with a wide zone), leaving the
     * records completed; Accepted otherwise.
     */
    static Refusal completeForRun(Records &records, float stepTimeSec, int stepSize,
                                  int blockSize, std::string &reason);
    static Refusal completeForRun(FeatureExtractor::Parameters &feParams,
                                  Matcher::Parameters &params, float stepTimeSec,
                                  int stepSize, int blockSize, std::string &reason);
};

#endif
