#include "DuettoPipeline.h"

DuettoPipeline::DuettoPipeline(FeatureExtractor::Parameters feParams,
                               FeatureConditioner::Parameters fcParams,
                               Matcher::Parameters matchParams) :
    m_fe1(feParams),
    m_fe2(feParams),
    m_fc1(fcParams),
    m_fc2(fcParams),
    m_pm1(matchParams, nullptr),
    m_pm2(matchParams, &m_pm1),
    m_feeder(&m_pm1, &m_pm2),
    m_lastFrameIn1(0),
    m_lastFrameIn2(0),
    m_frameNo(0)
{
    m_pm1.setOtherMatcher(&m_pm2);
}

void
DuettoPipeline::feedFrequencyDomainAudio(const float *arr1, const float *arr2)
{
    // The extractors' vectors become the latest raw vectors as they are.
    m_f2 = m_fe2.process(arr2);
    m_f1 = m_fe1.process(arr1);
    conditionLatest();
}

void
DuettoPipeline::feedFeatures(const std::vector<double> &f1, const std::vector<double> &f2)
{
    m_f1 = f1;
    m_f2 = f2;
    conditionLatest();
}

void
DuettoPipeline::conditionLatest()
{
    std::vector<double> c2 = m_fc2.process(m_f2);
    std::vector<double> c1 = m_fc1.process(m_f1);
    passOnConditioned(std::move(c1), std::move(c2));
}

void
DuettoPipeline::feedConditionedFeatures(const std::vector<double> &c1, const std::vector<double> &c2)
{
    passOnConditioned(c1, c2);
}

void
DuettoPipeline::passOnConditioned(std::vector<double> c1, std::vector<double> c2)
{
    // Copies into the kept vectors, whose storage is reused from frame to
    // frame; the vectors themselves go on to the feeder's queues.
    m_c1 = c1;
    m_c2 = c2;
    m_feeder.feed(std::move(c1), std::move(c2));
    if (aboveThreshold(m_c1)) m_lastFrameIn1 = m_frameNo;
    if (aboveThreshold(m_c2)) m_lastFrameIn2 = m_frameNo;
    ++m_frameNo;
}

void
DuettoPipeline::extractFeatures(std::vector<double> &f1, std::vector<double> &f2)
{
    f1 = m_f1;
    f2 = m_f2;
}

void
DuettoPipeline::extractConditionedFeatures(std::vector<double> &c1, std::vector<double> &c2)
{
    c1 = m_c1;
    c2 = m_c2;
}

void
DuettoPipeline::finish()
{
    m_feeder.finish();
    getFinder()->setDurations(m_lastFrameIn1, m_lastFrameIn2);
}

Finder *
DuettoPipeline::getFinder()
{
    return m_feeder.getFinder();
}

bool
DuettoPipeline::aboveThreshold(const std::vector<double> &f)
{
    // The single-precision value nearest to 0.0001, widened.
    const double threshold = double(0.0001f);

    double sum = 0.0;
    for (double v : f) {
        sum += v * v;
    }
    // A NaN sum compares false, so it never counts as energy.
    return sum >= threshold;
}
