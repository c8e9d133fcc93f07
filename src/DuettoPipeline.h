#ifndef DUETTO_PIPELINE_H
#define DUETTO_PIPELINE_H

#include "DuettoFeatureFeeder.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Matcher.h"

#include <vector>

/**
 * One run of the aligner: extracts and conditions one feature vector per
 * performance for every FFT block (one process call), hands them to the alignment stage, keeps the
 * latest vectors for the caller to read back, and records each performance's
 * last frame with energy. Members numbered 1 serve performance A, 2 B.
 * Not copyable: the matchers, feeder and finder point at one another.
 */
class DuettoPipeline
{
public:
    DuettoPipeline(FeatureExtractor::Parameters feParams,
                   FeatureConditioner::Parameters fcParams,
                   Matcher::Parameters matchParams);

    DuettoPipeline(const DuettoPipeline &) = delete;
    DuettoPipeline &operator=(const DuettoPipeline &) = delete;

    /**
     * One frame of frequency-domain input per performance, each
     * fftSize/2 + 1 interleaved (real, imaginary) float pairs.
     */
    void feedFrequencyDomainAudio(const float *arr1, const float *arr2);

    /** One raw feature vector per performance. */
    void feedFeatures(const std::vector<double> &f1, const std::vector<double> &f2);

    /** One conditioned feature vector per performance. */
    void feedConditionedFeatures(const std::vector<double> &c1, const std::vector<double> &c2);

    /** Copies of the latest raw feature vectors (empty before the first frame). */
    void extractFeatures(std::vector<double> &f1, std::vector<double> &f2);

    /** Copies of the latest conditioned vectors (empty before the first frame). */
    void extractConditionedFeatures(std::vector<double> &c1, std::vector<double> &c2);

    /** Drains both queues and tells the finder each performance's last frame with energy. */
    void finish();

    /** The feeder's finder; valid as long as the pipeline. */
    Finder *getFinder();

    /**
     * A's and B's matchers, for a caller that reads the band while it grows
     * (the live follower reads its newest column); valid as long as the
     * pipeline. Frames must only reach them through the feeding operations.
     */
    Matcher &getMatcher1() { return m_pm1; }
    Matcher &getMatcher2() { return m_pm2; }

    /** Number of frame pairs fed so far. */
    int getFrameCount() const { return m_frameNo; }

    /** Last frame of A (of B) whose conditioned vector carried energy; 0 if none. */
    int getLastFrameIn1() const { return m_lastFrameIn1; }
    int getLastFrameIn2() const { return m_lastFrameIn2; }

    /**
     * Whether a conditioned vector carries energy (the sum of its squares
     * reaches 0.0001 in single precision), as the last frames with energy
     * are judged; for a caller that feeds the matchers itself.
     */
    static bool aboveThreshold(const std::vector<double> &f);

private:

    /** The rest of feedFeatures: conditions the latest raw vectors and passes them on. */
    void conditionLatest();

    /**
     * The rest of feedConditionedFeatures, for vectors of the pipeline's
     * own (moved in) or copies of the caller's: keeps copies as the latest
     * conditioned vectors, hands the vectors themselves to the feeder and
     * records which carried energy.
     */
    void passOnConditioned(std::vector<double> c1, std::vector<double> c2);
    FeatureExtractor m_fe1;
    FeatureExtractor m_fe2;
    FeatureConditioner m_fc1;
    FeatureConditioner m_fc2;
    Matcher m_pm1;
    Matcher m_pm2;
    DuettoFeatureFeeder m_feeder;
    int m_lastFrameIn1;
    int m_lastFrameIn2;
    int m_frameNo;
    std::vector<double> m_f1;
    std::vector<double> m_f2;
    std::vector<double> m_c1;
    std::vector<double> m_c2;
};

#endif
