// The length check below guards every caller against pairing frames of
// different feature sizes, so it stays active in release builds too.
#undef NDEBUG
#include <cassert>

#include "DistanceMetric.h"

#include <cmath>

DistanceMetric::DistanceMetric(DistanceNormalisation norm) :
    m_norm(norm)
{
}

double
DistanceMetric::calcDistance(const std::vector<double> &f1,
                             const std::vector<double> &f2) const
{
    const int featureSize = int(f1.size());
    assert(int(f2.size()) == featureSize);

    // Both sums run in index order; each pair of magnitudes is added
    // together before it joins the total, so results are reproducible.
    double d = 0.0;
    double sum = 0.0;
    for (int i = 0; i < featureSize; ++i) {
        d += std::fabs(f1[i] - f2[i]);
        sum += (std::fabs(f1[i]) + std::fabs(f2[i]));
    }

    if (sum == 0.0) {
        return 0.0;
    }
    if (m_norm == NormaliseDistanceToSum) {
        return d / sum;
    }
    if (m_norm != NormaliseDistanceToLogSum) {
        return d;
    }

    // Quiet pairs weigh less: 0 at a total of e^-8 or below, 1 at e^2 or
    // above, logarithmic in between.
    double weight = (8.0 + std::log(sum)) / 10.0;
    if (weight < 0.0) {
        weight = 0.0;
    } else if (weight > 1.0) {
        weight = 1.0;
    }
    return (d / sum) * weight;
}
