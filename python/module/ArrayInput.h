#ifndef DUETTO_PYTHON_ARRAYINPUT_H
#define DUETTO_PYTHON_ARRAYINPUT_H

#include "AudioInput.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace duetto::python {

// Audio handed over by Python, checked and described for AudioInput
// without copying it: a numpy array of float32, float64 or int16 samples,
// 1-D, or 2-D with the channels last (mixed to mono by averaging). Anything
// numpy.asarray takes is converted first (one copy). name is the argument's
// name for messages: TypeError for a wrong type or dtype, ValueError for a
// wrong shape, no samples, or samples that are NaN or infinite.
class ArrayInput {
public:
    ArrayInput(const pybind11::handle &object, const std::string &name, int rateHz);

    // Valid while this object lives (it holds a reference to the array).
    const SampleArray &samples() const { return m_samples; }
    const std::string &name() const { return m_name; }

private:
    pybind11::array m_array;
    std::string m_name;
    SampleArray m_samples;
};

// A sample rate from Python: a whole number of Hz above 0, or ValueError
// naming the argument.
int sampleRate(const pybind11::handle &object, const std::string &name);

// sample_rate as align takes it: one rate for both inputs, or a pair
// (rate of a, rate of b).
std::pair<int, int> sampleRates(const pybind11::handle &object);

}

#endif
