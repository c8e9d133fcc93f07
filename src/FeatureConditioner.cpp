#include "FeatureConditioner.h"

#include "Diagnostics.h"

#include <algorithm>
#include <cmath>
#include <iostream>

FeatureConditioner::FeatureConditioner(Parameters params) :
    m_params(params),
    m_ltAverage(0.0)
{
}

std::vector<double>
FeatureConditioner::process(const std::vector<double> &feature)
{
    // A fresh conditioner compares its first frame with silence.
    if (m_prev.empty()) {
        m_prev.assign(feature.size(), 0.0);
    }

    if (m_prev.size() != feature.size()) {
        Diagnostics::stream() << "ERROR: FeatureConditioner::process: feature size "
                              << feature.size()
                              << " differs from previous feature size "
                              << m_prev.size() << std::endl;
        return feature;
    }

    const int size = int(feature.size());
    std::vector<double> out(size, 0.0);
    double totalEnergy = 0.0;

    for (int i = 0; i < size; ++i) {
        // The total is always of the raw input, whatever is output.
        totalEnergy += feature[i];
        switch (m_params.order) {
        case OutputFeatures:
            out[i] = feature[i];
            break;
        case OutputRectifiedDerivative:
            if (feature[i] > m_prev[i]) {
                out[i] = feature[i] - m_prev[i];
            }
            break;
        case OutputDerivative:
            out[i] = std::fabs(feature[i] - m_prev[i]);
            break;
        }
    }

    // Follows every accepted frame, silent ones included; 0 means that no
    // frame with energy has been seen, so the first one sets it outright.
    if (m_ltAverage == 0.0) {
        m_ltAverage = totalEnergy;
    } else {
        m_ltAverage = m_ltAverage * m_params.decay
            + (1.0 - m_params.decay) * totalEnergy;
    }

    if (totalEnergy <= m_params.silenceThreshold) {
        std::fill(out.begin(), out.end(), 0.0);
    } else if (m_params.norm == NormaliseToSum1 ||
               m_params.norm == NormaliseToLTAverage) {
        const double divisor = (m_params.norm == NormaliseToSum1) ?
            totalEnergy : m_ltAverage;
        for (int i = 0; i < size; ++i) {
            out[i] /= divisor;
        }
    }

    // Same length as before, so the copy reuses m_prev's storage.
    m_prev = feature;
    return out;
}
