#ifndef DUETTO_DISTANCE_METRIC_H
#define DUETTO_DISTANCE_METRIC_H

#include <vector>

/**
 * Local cost of pairing two frames: the sum of absolute differences,
 * optionally normalised by the frames' total magnitude and weighted down for
 * quiet pairs. Stateless apart from its mode; symmetric in its arguments.
 */
class DistanceMetric
{
public:
    enum DistanceNormalisation : int {
        NoDistanceNormalisation = 0,
        NormaliseDistanceToSum = 1,
        NormaliseDistanceToLogSum = 2
    };

    explicit DistanceMetric(DistanceNormalisation norm);

    /**
     * Distance between two frames of equal length (asserted). Both sums run
     * in index order in double precision; the result is 0 when both frames
     * are all zeros or empty.
     */
    double calcDistance(const std::vector<double> &f1,
                        const std::vector<double> &f2) const;

private:
    DistanceNormalisation m_norm;
};

#endif
