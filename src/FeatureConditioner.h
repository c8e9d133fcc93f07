#ifndef DUETTO_FEATURE_CONDITIONER_H
#define DUETTO_FEATURE_CONDITIONER_H

#include <vector>

/**
 * Turns the successive feature vectors of one performance into conditioned
 * vectors: the features or their (rectified) change from the previous frame,
 * normalised to sum 1 or to a long-term average of frame totals, and zeroed
 * when the frame's raw total is at or below the silence threshold. Feed it the
 * frames of one performance only, in time order.
 */
class FeatureConditioner
{
public:
    enum Normalisation : int {
        NoNormalisation = 0,
        NormaliseToSum1 = 1,
        NormaliseToLTAverage = 2
    };

    enum OutputOrder : int {
        OutputFeatures = 0,
        OutputRectifiedDerivative = 1,
        OutputDerivative = 2
    };

    struct Parameters {
        Parameters() :
            norm(NormaliseToSum1),
            order(OutputRectifiedDerivative),
            silenceThreshold(0.01),
            decay(0.99) { }

        /** How each output frame is scaled. */
        Normalisation norm;

        /** Features themselves, or their change from the previous frame. */
        OutputOrder order;

        /** A frame whose raw input total is at or below this gives all zeros. */
        double silenceThreshold;

        /** Weight of the old value in the long-term average, 0 ... 1. */
        double decay;
    };

    explicit FeatureConditioner(Parameters params);

    /**
     * Conditions one frame and remembers it as the previous frame. A frame
     * whose length differs from the previous accepted frame's is reported on
     * the error stream and returned unchanged, with no change of state.
     */
    std::vector<double> process(const std::vector<double> &feature);

private:
    Parameters m_params;
    double m_ltAverage;
    std::vector<double> m_prev;
};

#endif
