/*
 * Checks audio and sample rates passed from Python and describes the samples as raw memory with
 * byte strides. The constructor first settles on a numpy array, then on its dtype and shape, and
 * scans for NaN or infinity last, once the description it reads through is filled in. sampleRates
 * splits a pair or doubles a single rate, leaving the number checks to sampleRate.
 */
#include "ArrayInput.h"

#include <cmath>
#include <cstring>

namespace py = pybind11;

namespace duetto::python {

namespace {

template <class T>
bool isType(const py::array &array)
{
    // Compares dtype objects by identity: numpy keeps one object per native built-in type, so
    // byte-swapped float32 does not match and is refused rather than misread.
    return array.dtype().is(py::dtype::of<T>());
}

// The first frame holding a sample that is not a finite number, or -1.
template <class T>
int64_t firstNonFinite(const SampleArray &s)
{
    const char *base = static_cast<const char *>(s.data);
    for (int64_t f = 0; f < s.frames; ++f) {
        for (int c = 0; c < s.channels; ++c) {
            T v;
            // Strides are in bytes and may leave samples unaligned or run backwards in a view,
            // hence the copy instead of a typed pointer.
            std::memcpy(&v, base + f * s.frameStride + c * s.channelStride, sizeof v);
            if (!std::isfinite(v)) return f;
        }
    }
    return -1;
}

}

ArrayInput::ArrayInput(const py::handle &object, const std::string &name, int rateHz) :
    m_name(name)
{
    if (py::isinstance<py::array>(object)) {
        m_array = py::reinterpret_borrow<py::array>(object);
    } else {
        // Turned away here because asarray would wrap them in an array, and the dtype message
        // would then mislead.
        if (object.is_none() || py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
            throw py::type_error(name + " must be a numpy array of samples, not " +
                                 std::string(py::str(py::type::handle_of(object).attr("__name__"))));
        }
        // A list of Python floats becomes float64 and passes; a list of ints becomes a wider type
        // than int16 and fails the dtype check below.
        m_array = py::module_::import("numpy").attr("asarray")(object);
    }
    SampleArray &s = m_samples;
    if (isType<float>(m_array)) {
        s.type = SampleArray::Type::Float32;
    } else if (isType<double>(m_array)) {
        s.type = SampleArray::Type::Float64;
    } else if (isType<int16_t>(m_array)) {
        s.type = SampleArray::Type::Int16;
    } else {
        throw py::type_error(name + " has samples of dtype " + std::string(py::str(m_array.dtype())) +
                             "; float32, float64 and int16 are taken");
    }
    if (m_array.ndim() != 1 && m_array.ndim() != 2) {
        throw py::value_error(name + " has " + std::to_string(m_array.ndim()) +
                              " dimensions; 1 (samples) or 2 (samples, channels) are taken");
    }
    s.frames = int64_t(m_array.shape(0));
    s.channels = m_array.ndim() == 2 ? int(m_array.shape(1)) : 1;
    s.frameStride = int64_t(m_array.strides(0));
    s.channelStride = m_array.ndim() == 2 ? int64_t(m_array.strides(1)) : 0;
    s.data = m_array.data();
    s.rateHz = rateHz;
    // Comes before the orientation check, so shape (0, 2) is reported as empty and not as
    // transposed.
    if (s.frames == 0 || s.channels == 0) throw py::value_error(name + " holds no samples");
    // Shape (2, 44100) is refused, (44100, 2) passes, and so does a square array.
    if (m_array.ndim() == 2 && m_array.shape(1) > m_array.shape(0)) {
        throw py::value_error(name + " has more channels (" + std::to_string(m_array.shape(1)) +
                              ") than samples (" + std::to_string(m_array.shape(0)) +
                              "): arrays are (samples, channels); pass " + name + ".T");
    }
    // int16 cannot hold NaN or infinity, so it is not scanned.
    int64_t bad = -1;
    if (s.type == SampleArray::Type::Float32) bad = firstNonFinite<float>(s);
    if (s.type == SampleArray::Type::Float64) bad = firstNonFinite<double>(s);
    if (bad >= 0) {
        throw py::value_error(name + " holds a sample that is NaN or infinite (at sample " +
                              std::to_string(bad) + ")");
    }
}

int
sampleRate(const py::handle &object, const std::string &name)
{
    const std::string must = name + " must be a whole number of Hz above 0";
    // Python's numbers and numpy's scalars; not bools, texts or arrays.
    const bool number = !py::isinstance<py::bool_>(object) && !py::isinstance<py::str>(object) &&
                        !py::isinstance<py::array>(object) &&
                        (py::hasattr(object, "__index__") || py::hasattr(object, "__float__"));
    if (!number) {
        throw py::type_error(must + ", not " + std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    }
    const double rate = py::float_(py::reinterpret_borrow<py::object>(object)).cast<double>();
    // The negated test also catches NaN, and infinity fails the upper limit, which keeps the cast
    // to int in range: 44100.0 passes, 44100.5 does not.
    if (!(rate > 0) || rate != std::floor(rate) || rate > 2147483647.0) {
        throw py::value_error(must + ", not " + std::string(py::repr(object)));
    }
    return int(rate);
}

std::pair<int, int>
sampleRates(const py::handle &object)
{
    if (py::isinstance<py::tuple>(object) || py::isinstance<py::list>(object)) {
        const py::sequence rates = py::reinterpret_borrow<py::sequence>(object);
        if (rates.size() != 2) {
            throw py::value_error("sample_rate must be one rate or a pair (rate of a, rate of b), not " +
                                  std::to_string(rates.size()) + " rates");
        }
        // The index in the name tells the caller which of the two rates was refused.
        return { sampleRate(rates[0], "sample_rate[0]"), sampleRate(rates[1], "sample_rate[1]") };
    }
    const int rate = sampleRate(object, "sample_rate");
    return { rate, rate };
}

}
