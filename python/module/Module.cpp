// The Python module duetto (built as duetto._duetto): duetto-align's
// alignment and duetto-follow's following over numpy arrays and files,
// through the same code the programs run.

#include "Aligner.h"
#include "Alignment.h"
#include "AnalysisSettings.h"
#include "ArrayInput.h"
#include "AudioInput.h"
#include "Diagnostics.h"
#include "Failure.h"
#include "FollowOptions.h"
#include "KeywordParameters.h"
#include "LiveFollow.h"
#include "LiveInput.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PluginHost.h"
#include "TextWriters.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <sys/stat.h>

// The plug-in's entry point, linked in from vamp/plugins.cpp.
extern "C" const VampPluginDescriptor *vampGetPluginDescriptor(unsigned int version, unsigned int index);

namespace py = pybind11;

namespace duetto::python {

namespace {

// Stays empty until the module initialiser fills it, which happens before Python can call anything
// that raises it; withWarnings and the PyFollower constructor hand its pointer to PyErr_WarnEx.
py::object alignmentWarning;   // duetto.AlignmentWarning

// Copies one double field of every row, picked by a pointer to member, into a new 1-D array: three
// rows give shape (3,), no rows an array of length 0. The array does not depend on the lifetime of
// rows.
template <class T>
py::array_t<double> column(const std::vector<T> &rows, double T::*member)
{
    py::array_t<double> out(py::ssize_t(rows.size()));
    double *p = out.mutable_data();
    for (const T &row : rows) *p++ = row.*member;
    // The array is a copy, so a write would not reach the alignment; with the flag off, NumPy
    // raises an error rather than letting the two drift apart.
    out.attr("flags").attr("writeable") = false;
    return out;
}

// os.fspath passes str through, asks an os.PathLike object for its path and raises TypeError for
// other things, so a number is refused instead of being turned into a file name.
std::string pathText(const py::handle &path)
{
    return py::str(py::module_::import("os").attr("fspath")(path));
}

// OSError (FileNotFoundError, PermissionError...) for a file that cannot be
// opened, as Python's own functions raise it.
void checkOpenable(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Builds the exception from the errno that stat has just set, ENOENT becoming
        // FileNotFoundError for example, so no other call may come between the two.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// An alignment as Python sees it.
class PyAlignment {
public:
    // Taken by value and moved into place, so a caller that hands over a temporary or a moved
    // alignment does not pay for a copy of its path.
    explicit PyAlignment(Alignment alignment) : m_alignment(std::move(alignment)) { }

    const Alignment &alignment() const { return m_alignment; }

    // Each read of the property builds a new array of the whole path; Python code that loops over
    // the points should fetch it once.
    py::array_t<double> aSec() const { return column(m_alignment.path, &TimePair::timeASec); }
    py::array_t<double> bSec() const { return column(m_alignment.path, &TimePair::timeBSec); }

    // Both columns come from the same rows, so entry i of one belongs to entry i of the other; the
    // times are moments of B.
    py::tuple tempo() const {
        return py::make_tuple(column(m_alignment.tempoRatio, &TimedValue::timeBSec),
                              column(m_alignment.tempoRatio, &TimedValue::value));
    }
    py::tuple divergence() const {
        return py::make_tuple(column(m_alignment.divergence, &TimedValue::timeBSec),
                              column(m_alignment.divergence, &TimedValue::value));
    }

    // Converts the input to doubles, checks and maps each element in turn, and returns the results
    // in the input's shape. The first bad time raises, so the caller gets either every result or
    // none.
    py::object map(const py::handle &times, bool reverse) const {
        // Anything that is neither an array nor a sequence counts as a single number and comes
        // back as a float. A 0-d NumPy array is an array here and comes back as one.
        const bool scalar = !py::isinstance<py::array>(times) && !py::isinstance<py::sequence>(times);
        // c_style guarantees contiguous elements in row order, which the single running index
        // below relies on: a slice such as x[::2] is copied first. forcecast lets integers and
        // float32 in as doubles.
        py::array_t<double, py::array::c_style | py::array::forcecast> in;
        try {
            in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(times);
        } catch (const py::error_already_set &) {
        }
        // ensure clears the Python error and gives a null object for something NumPy cannot turn
        // into doubles, such as a list of words; that is reported here in terms of the argument.
        if (!in) throw py::type_error("times must be a number or an array of numbers");
        // Same shape as the input: 2 by 3 times give 2 by 3 results. A single number has no
        // dimensions, so the shape is empty, yet the array holds one element, the m[0] returned
        // below.
        py::array_t<double> out(std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
        const double *t = in.data();
        double *m = out.mutable_data();
        // One map serves all the times. It must get the same reverse as checkMappable below, or
        // times would be checked against one recording and looked up in the other.
        const TimeMap timeMap(m_alignment, reverse);
        for (py::ssize_t i = 0; i < in.size(); ++i) {
            // Stops NaN, infinities and negative times before they reach checkMappable and the
            // map; 0 itself is allowed.
            if (!(std::isfinite(t[i]) && t[i] >= 0)) {
                throw py::value_error("times must be finite and not negative, not " + formatNumber(t[i]));
            }
            try {
                // Refuses a time the alignment does not cover by throwing Failure, so it has to
                // run before the lookup; the message goes on unchanged as a ValueError.
                checkMappable(m_alignment, t[i], reverse, "times:");
            } catch (const Failure &failure) {
                throw py::value_error(failure.what());
            }
            m[i] = timeMap(t[i]);
        }
        if (scalar) return py::float_(m[0]);
        // The return type is the base class py::object, so the explicit move passes the reference
        // on instead of taking a second one and dropping the first.
        return std::move(out);
    }

    void toCsv(const py::handle &path, bool reverse) const {
        const std::string name = pathText(path);
        // The whole text is made before the output file is touched, so an error while formatting
        // leaves an existing file as it was.
        const std::string text = csvText(m_alignment, reverse);
        try {
            OutputFile file(name);
            file.commit(text);
        } catch (const Failure &failure) {
            // Raised from a message alone, so the OSError has no errno and is not one of the
            // subclasses such as PermissionError.
            PyErr_SetString(PyExc_OSError, failure.what());
            throw py::error_already_set();
        }
    }

    std::string repr() const {
        const Alignment &a = m_alignment;
        char text[256];
        // The temporary strings from quoted live until the end of this full expression, so their
        // c_str pointers are good for the call but must not be kept in variables. Long file names
        // are cut at 255 characters.
        std::snprintf(text, sizeof text,
                      "<duetto.Alignment of %s (%.3f s) and %s (%.3f s): %zu points, analysed at %d Hz "
                      "in steps of %zu samples",
                      a.fileA.empty() ? "a" : quoted(a.fileA).c_str(), a.durationASec,
                      a.fileB.empty() ? "b" : quoted(a.fileB).c_str(), a.durationBSec,
                      a.path.size(), a.analysisRateHz, a.stepSamples);
        std::string out = text;
        // Appended to the string, not the fixed buffer, so the count and the closing bracket
        // survive even when the text above was cut. One warning reads ", 1 warning", two read ", 2
        // warnings".
        if (!a.warnings.empty()) out += ", " + std::to_string(a.warnings.size()) + " warning" +
                                        (a.warnings.size() == 1 ? "" : "s");
        return out + ">";
    }

    // Everything, for pickle (and so for Dask and multiprocessing).
    py::tuple state() const {
        const Alignment &a = m_alignment;
        // TimePair and TimedValue are not registered with pybind11, but pairs of doubles are
        // converted by pybind11/stl.h, so the pickle holds only plain lists, tuples, numbers,
        // strings and dicts.
        auto pairs = [](const std::vector<TimePair> &v) {
            std::vector<std::pair<double, double>> out;
            for (const TimePair &p : v) out.emplace_back(p.timeASec, p.timeBSec);
            return out;
        };
        // The time in B goes first and the value second; fromState fills the rows back in that
        // order.
        auto values = [](const std::vector<TimedValue> &v) {
            std::vector<std::pair<double, double>> out;
            for (const TimedValue &p : v) out.emplace_back(p.timeBSec, p.value);
            return out;
        };
        // Entries are known by position alone. The leading 1 is the tag fromState insists on, and
        // the tuple has 15 entries in all; a new field means changing this order, the casts and
        // the size check in fromState together, and a new tag if old pickles are to be told apart.
        return py::make_tuple(1, a.fileA, a.fileB, a.analysisRateHz, a.stepSamples, a.frameOffsetSec,
                              a.durationASec, a.durationBSec, a.parameters, a.warnings, pairs(a.path),
                              pairs(a.abTimeline), pairs(a.baTimeline), values(a.divergence),
                              values(a.tempoRatio));
    }

    static PyAlignment fromState(const py::tuple &t) {
        // The size is tested first, so an empty tuple is refused without reading t[0]. pybind11
        // turns the exception into a RuntimeError, and the casts below raise on an entry of the
        // wrong type.
        if (t.size() != 15 || t[0].cast<int>() != 1) throw std::runtime_error("not a pickled duetto.Alignment");
        Alignment a;
        a.fileA = t[1].cast<std::string>();
        a.fileB = t[2].cast<std::string>();
        a.analysisRateHz = t[3].cast<int>();
        a.stepSamples = t[4].cast<size_t>();
        a.frameOffsetSec = t[5].cast<double>();
        a.durationASec = t[6].cast<double>();
        a.durationBSec = t[7].cast<double>();
        a.parameters = t[8].cast<ParameterValues>();
        a.warnings = t[9].cast<std::vector<std::string>>();
        using Pairs = std::vector<std::pair<double, double>>;
        // Rows are filled by position, so this depends on the order in which TimePair and
        // TimedValue declare their fields. Reordering them there would still compile, since the
        // members are doubles, and would swap the columns.
        for (const auto &p : t[10].cast<Pairs>()) a.path.push_back({ p.first, p.second });
        for (const auto &p : t[11].cast<Pairs>()) a.abTimeline.push_back({ p.first, p.second });
        for (const auto &p : t[12].cast<Pairs>()) a.baTimeline.push_back({ p.first, p.second });
        for (const auto &p : t[13].cast<Pairs>()) a.divergence.push_back({ p.first, p.second });
        for (const auto &p : t[14].cast<Pairs>()) a.tempoRatio.push_back({ p.first, p.second });
        return PyAlignment(std::move(a));
    }

private:
    // Set on construction and only read afterwards: the instance methods are const, and the arrays
    // they give out are copies.
    Alignment m_alignment;
};

// Raises the alignment's warnings as AlignmentWarning and hands it over.
PyAlignment withWarnings(Alignment alignment)
{
    for (const std::string &warning : alignment.warnings) {
        // Nonzero means that Python's warning filters turned the warning into an exception; it
        // must be passed on, and the alignment is then dropped. Extension functions have no Python
        // frame, so level 2 blames the caller of the Python function that called into the module.
        // This needs the GIL, so it comes after released has returned.
        if (PyErr_WarnEx(alignmentWarning.ptr(), warning.c_str(), 2) != 0) throw py::error_already_set();
    }
    return PyAlignment(std::move(alignment));
}

// Runs body without the GIL, the plug-in's diagnostics caught; a Failure
// becomes ValueError with its message.
template <class Body>
auto released(Body body) -> decltype(body())
{
    // The release object lives inside the try block, so unwinding takes the GIL back before the
    // handler runs. body itself runs without the GIL and must not create, copy or drop Python
    // references; whatever it needs from Python has to be extracted beforehand.
    try {
        py::gil_scoped_release release;
        return body();
    } catch (const Failure &failure) {
        throw py::value_error(failure.what());
    }
}

ParameterValues alignParameters(const py::kwargs &keywords, const std::string &function, bool &zoneGiven)
{
    std::set<std::string> given;
    ParameterValues values = keywordParameters(keywords, function, defaultParameterValues(), given);
    // values holds defaults and given values alike, so only the set tells whether the caller chose
    // the zone: passing the default value explicitly still counts as given. The set holds
    // identifiers, hence zonewidth even when the keyword was zone_width.
    zoneGiven = given.count("zonewidth") > 0;
    return values;
}

PyAlignment align(const py::handle &a, const py::handle &b, const py::handle &sampleRate, bool refine,
                  const py::kwargs &keywords)
{
    // Arguments are checked while the GIL is held, as that reads Python objects. The two
    // ArrayInputs then stay on this stack frame and keep the arrays alive while the aligner reads
    // their samples without the GIL.
    const std::pair<int, int> rates = sampleRates(sampleRate);
    const ArrayInput inputA(a, "a", rates.first);
    const ArrayInput inputB(b, "b", rates.second);
    bool zoneGiven = false;
    const ParameterValues parameters = alignParameters(keywords, "align", zoneGiven);
    return withWarnings(released([&] {
        // A factory rather than finished inputs: each call makes new readers over the same
        // samples, so another run starts from the beginning without copying the arrays.
        return alignNarrowFirst([&] {
            return InputPair { std::unique_ptr<AudioInput>(new AudioInput(inputA.samples(), "A", inputA.name())),
                               std::unique_ptr<AudioInput>(new AudioInput(inputB.samples(), "B", inputB.name())) };
        }, parameters, zoneGiven, ProgressFunction(), refine);
    }));
}

PyAlignment alignFilePair(const py::handle &pathA, const py::handle &pathB, bool refine,
                          bool allowTruncated, const py::kwargs &keywords)
{
    const std::string fileA = pathText(pathA);
    const std::string fileB = pathText(pathB);
    // Done before the aligner sees the names, because released would turn its Failure for a
    // missing file into ValueError; this way the caller gets FileNotFoundError. A is checked
    // first, so it is the one named when both are missing.
    checkOpenable(fileA);
    checkOpenable(fileB);
    bool zoneGiven = false;
    const ParameterValues parameters = alignParameters(keywords, "align_files", zoneGiven);
    return withWarnings(released([&] {
        return alignNarrowFirst(fileA, fileB, parameters, zoneGiven, ProgressFunction(), allowTruncated, refine);
    }));
}

// A live performance followed against a reference, block by block.
class PyFollower {
public:
    // Checks the arguments, analyses the whole reference without the GIL, raises the warnings, and
    // sets up a resampler if the live rate needs one. An exception at any of these steps means no
    // Follower is made.
    PyFollower(const py::handle &reference, const py::handle &sampleRate, const py::handle &liveRate,
               bool keepPath, const py::kwargs &keywords) :
        m_keepPath(keepPath)
    {
        // Qualified because the constructor's parameter of the same name hides the function.
        const int rate = duetto::python::sampleRate(sampleRate, "sample_rate");
        m_liveRate = liveRate.is_none() ? rate : duetto::python::sampleRate(liveRate, "live_rate");
        const ArrayInput input(reference, "reference", rate);
        std::set<std::string> given;
        const ParameterValues parameters = keywordParameters(keywords, "Follower", follow::followDefaults(), given);
        // The audio reader is local to this lambda and the array wrapper to the constructor.
        // LiveFollow gets the computed features, a duration and a lead-in time instead, so the
        // reference samples need not outlive construction.
        m_follow = released([&] {
            AudioInput audio(input.samples(), "reference", "reference");
            const follow::AnalysisSettings settings = follow::analysisSettings(rate, parameters, "reference");
            // A rate of 0 means the analysis has none to offer for this live rate. Testing it here
            // refuses the Follower before the work of analysing the reference.
            if (follow::analysisRate(m_liveRate) == 0) {
                throw Failure("live_rate " + std::to_string(m_liveRate) +
                              " Hz is below what the analysis supports");
            }
            follow::ReferenceFrames features = follow::referenceFeatures(audio, settings, "reference");
            // Only stored here: raising a Python warning needs the GIL, which is back once
            // released returns.
            m_warnings = follow::referenceWarnings(audio);
            return std::unique_ptr<follow::LiveFollow>(
                new follow::LiveFollow(settings, std::move(features), audio.durationSec(), keepPath,
                                       follow::EstimateRule(), audio.leadInSec()));
        });
        for (const std::string &warning : m_warnings) {
            // Level 1 blames the Python line that makes the Follower.
            if (PyErr_WarnEx(alignmentWarning.ptr(), warning.c_str(), 1) != 0) throw py::error_already_set();
        }
        // The comparison is with the analysis rate, not with sample_rate. When the two are equal
        // m_resampler stays null and live samples go to the follower as they are.
        if (m_liveRate != m_follow->settings().rateHz) {
            m_resampler.reset(new follow::StreamResampler(m_liveRate, m_follow->settings().rateHz));
        }
    }

    py::list push(const py::handle &block) {
        // ArrayInput refuses input without samples, but an empty block from a live source is
        // normal and completes no frame. Objects without a length fall through to ArrayInput for
        // its error message.
        if (py::hasattr(block, "__len__") && py::len(block) == 0) return py::list();
        // Made outside positions because it works on Python objects, and positions runs its work
        // without the GIL.
        const ArrayInput input(block, "block", m_liveRate);
        return positions([&](const follow::LiveFollow::OnPosition &onPosition) {
            // Tested inside the work, so under the mutex: a final() in another thread cannot slip
            // in between the test and the push. It reaches Python as RuntimeError.
            if (m_ended) throw std::logic_error("push() after final(): the live input has ended");
            AudioInput audio(input.samples(), "live", input.name());
            // One float per frame, since channels are averaged: a block of 1000 by 2 samples needs
            // 1000. read returns how many it delivered and the buffer is cut to that.
            std::vector<float> mono(size_t(input.samples().frames));
            mono.resize(audio.read(mono.data(), mono.size()));
            if (m_resampler) {
                std::vector<float> converted;
                // The false says that more input follows. The same resampler serves the whole
                // stream, and what it still holds back is fetched in final(); a new one per block
                // would break the signal at every block edge.
                m_resampler->process(mono.data(), mono.size(), false, converted);
                mono.swap(converted);
            }
            m_follow->push(mono.data(), mono.size(), onPosition);
        });
    }

    py::list final() {
        return positions([&](const follow::LiveFollow::OnPosition &onPosition) {
            if (m_ended) throw std::logic_error("final() was called already");
            // Set before the remaining work, so if that fails the Follower still counts as ended,
            // and later calls are refused instead of going on from a half-finished state.
            m_ended = true;
            if (m_resampler) {
                std::vector<float> tail;
                // With no new samples and true for the end, the resampler gives up its tail. Those
                // samples belong to the performance, so they must be pushed before finish closes
                // the open frames.
                m_resampler->process(nullptr, 0, true, tail);
                m_follow->push(tail.data(), tail.size(), onPosition);
            }
            m_follow->finish(onPosition);
        });
    }

    py::tuple finalPath() {
        // Waits with the GIL held. That cannot deadlock with push or final, because positions does
        // not need the GIL while it holds this mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_keepPath) throw std::logic_error("final_path() needs a Follower made with keep_path=True");
        if (!m_ended) throw std::logic_error("final_path() comes after final()");
        // The path is taken from the follower once and kept; later calls build new arrays from
        // m_path. The flag is set after the assignment, so a call that throws leaves it unset.
        if (!m_pathTaken) {
                m_path = m_follow->finalPath();
            m_pathTaken = true;
        }
        // A is the reference and B the live input, so the reference times come first, the opposite
        // of the pairs that push and final return.
        return py::make_tuple(column(m_path.path, &TimePair::timeASec), column(m_path.path, &TimePair::timeBSec));
    }

    int analysisRate() const { return m_follow->settings().rateHz; }
    double hopSec() const { return m_follow->settings().hopSec(); }

private:
    template <class Work>
    py::list positions(Work work) {
        // Collected in a C++ vector because the callback runs without the GIL, when no Python list
        // may be touched.
        std::vector<std::pair<double, double>> found;
        try {
            // The order matters: the GIL is let go before waiting for the mutex and, as
            // destruction runs in reverse, the mutex is freed before the GIL is taken back.
            // Swapped, a thread could hold the mutex while waiting for the GIL, with final_path
            // holding the GIL and waiting for the mutex.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> guard(m_mutex);
                // The callback's third value is not passed on to Python.
                work([&found](double liveSec, double referenceSec, double) {
                found.emplace_back(liveSec, referenceSec);
            });
        } catch (const Failure &failure) {
            // Positions found before the failure are discarded with it; the caller sees only the
            // exception.
            throw py::value_error(failure.what());
        }
        py::list out;
        for (const auto &p : found) out.append(py::make_tuple(p.first, p.second));
        return out;
    }

    bool m_keepPath;
    std::vector<std::string> m_warnings;
    int m_liveRate = 0;
    std::unique_ptr<follow::LiveFollow> m_follow;
    // Null when the live blocks already have the analysis rate.
    std::unique_ptr<follow::StreamResampler> m_resampler;
    // Serialises push, final and final_path on one Follower; needed because the GIL is released
    // while the first two work.
    std::mutex m_mutex;
    // Set by final() and not cleared again, so a Follower serves a single performance.
    bool m_ended = false;
    bool m_pathTaken = false;
    // Only its path is used, and only once m_pathTaken is set.
    Alignment m_path;
};

// The keyword arguments' part of a docstring: every parameter of the
// table with its range and the given defaults.
std::string parameterDoc(const ParameterValues &defaults)
{
    std::string doc;
    for (const ParameterSpec &spec : parameterTable()) {
        const std::string keyword = keywordOf(spec);
        // The second name appears only where it differs, as in "zone_width (or zonewidth)".
        doc += "    " + keyword + (keyword == spec.identifier ? std::string() : " (or " + std::string(spec.identifier) + ")") +
               ": " + spec.summary + ".\n        ";
        if (spec.kind == ParameterSpec::Kind::Switch) {
            doc += "bool";
        } else if (spec.kind == ParameterSpec::Kind::Choice) {
            doc += "one of";
            for (size_t i = 0; i < spec.valueNames.size(); ++i) {
                // Names stand for consecutive values from minValue up: with a minimum of 0, three
                // names are shown as 0, 1 and 2.
                doc += std::string(i ? "," : "") + " \"" + spec.valueNames[i] + "\" (" +
                       formatNumber(spec.minValue + float(i)) + ")";
            }
        } else {
            doc += formatNumber(spec.minValue) + " to " + formatNumber(spec.maxValue) +
                   (spec.unit[0] ? std::string(" ") + spec.unit : "") +
                   (spec.wholeNumbers ? ", whole numbers" : "");
        }
        // at() throws if the defaults lack a parameter of the table. As the docstrings are built
        // during import, such a gap would show up as a failed import.
        doc += "; default " + describeValue(spec, defaults.at(spec.identifier)) + ".\n";
    }
    return doc;
}

py::list parameterList()
{
    // Built anew on each call, so a caller may change the list or its dicts without affecting
    // others.
    py::list out;
    const ParameterValues alignDefaults = defaultParameterValues();
    const ParameterValues followDefaults = follow::followDefaults();
    for (const ParameterSpec &spec : parameterTable()) {
        py::dict d;
        d["keyword"] = keywordOf(spec);
        d["identifier"] = spec.identifier;
        d["kind"] = spec.kind == ParameterSpec::Kind::Switch ? "switch"
                  : spec.kind == ParameterSpec::Kind::Choice ? "choice" : "number";
        d["min"] = spec.minValue;
        d["max"] = spec.maxValue;
        d["whole_numbers"] = spec.wholeNumbers;
        d["unit"] = spec.unit;
        d["values"] = spec.valueNames;
        // The two sets of defaults are looked up separately because align and Follower may start
        // from different values; at() requires both to cover the whole table.
        d["align_default"] = alignDefaults.at(spec.identifier);
        d["follow_default"] = followDefaults.at(spec.identifier);
        d["plugin_default"] = spec.pluginDefault;
        d["summary"] = spec.summary;
        out.append(d);
    }
    return out;
}

}

}

PYBIND11_MODULE(_duetto, m)
{
    using namespace duetto;
    using namespace duetto::python;

    // The plug-in is linked in, and with it the core's diagnostics: its
    // errors and warnings reach stderr as "duetto: plug-in: ...", the rest
    // (an all-clear line at the end of every run) are dropped, as
    // duetto-align does with them.
    // Each docstring starts with its Python signature, written out.
    py::options options;
    // The setting lasts as long as the options object, so that object has to live to the end of
    // this function, past the last def.
    options.disable_function_signatures();

    setProgramName("duetto");
    Diagnostics::setStream(&PluginDiagnostics::filteredStream());
    // Registered here, during import, so the plug-in is in place before Python can start an
    // alignment or a Follower.
    useLinkedPlugin(vampGetPluginDescriptor);

    m.doc() = "Aligns two recordings of the same music, and follows a live performance against a "
              "reference (the duetto-align and duetto-follow programs' own code).";
    m.attr("__version__") = DUETTO_VERSION;

    // The call returns a new reference, which reinterpret_steal takes over without adding another.
    // With UserWarning as the base, filters set for that class apply here too.
    alignmentWarning = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("duetto.AlignmentWarning",
                                  "An input whose alignment may mean little: silent, far shorter than "
                                  "the other, or decoded only in part.",
                                  PyExc_UserWarning, nullptr));
    m.attr("AlignmentWarning") = alignmentWarning;

    // No constructor is bound: Python code gets an Alignment from align, align_files or
    // unpickling, not by calling the class.
    py::class_<PyAlignment>(m, "Alignment",
        "The alignment of two recordings: the path that matches moments of A with moments of B, "
        "as duetto-align finds it.")
        .def_property_readonly("a_sec", &PyAlignment::aSec,
            "Time in A of every path point, seconds (float64, read-only): duetto-align's time_a_sec.")
        .def_property_readonly("b_sec", &PyAlignment::bSec,
            "Time in B of every path point, seconds (float64, read-only): duetto-align's time_b_sec.")
        .def("map", &PyAlignment::map, py::arg("times"), py::arg("reverse") = false,
            "map(times, reverse=False)\n\n"
            "The time in B matching each time in A (with reverse, in A for each time in B), as "
            "duetto-align --at gives it. times is a number (a float comes back) or an array of any "
            "shape (an array of that shape comes back). Raises ValueError for a time that is negative, "
            "not a number or past the end of its recording.")
        .def("to_csv", &PyAlignment::toCsv, py::arg("path"), py::arg("reverse") = false,
            "to_csv(path, reverse=False)\n\n"
            "Writes the path as duetto-align writes it (header time_a_sec,time_b_sec; with reverse "
            "time_b_sec,time_a_sec), replacing the file only once it is complete.")
        .def("tempo", &PyAlignment::tempo,
            "tempo() -> (b_sec, ratio)\n\n"
            "The tempo ratio the plug-in reports at moments of B: A's frames over B's frames across "
            "the last 100 path points (above 1: B plays faster than A).")
        .def("divergence", &PyAlignment::divergence,
            "divergence() -> (b_sec, a_minus_b_sec)\n\n"
            "Time in A minus time in B at moments of B, in whole milliseconds (as seconds).")
        .def_property_readonly("file_a", [](const PyAlignment &p) -> py::object {
            // An empty name marks input that came from an array.
            if (p.alignment().fileA.empty()) return py::none();
            return py::str(p.alignment().fileA);
        }, "The file A was read from, or None for an array.")
        .def_property_readonly("file_b", [](const PyAlignment &p) -> py::object {
            if (p.alignment().fileB.empty()) return py::none();
            return py::str(p.alignment().fileB);
        }, "The file B was read from, or None for an array.")
        .def_property_readonly("duration_a", [](const PyAlignment &p) { return p.alignment().durationASec; },
            "Length of A, seconds.")
        .def_property_readonly("duration_b", [](const PyAlignment &p) { return p.alignment().durationBSec; },
            "Length of B, seconds.")
        .def_property_readonly("analysis_rate", [](const PyAlignment &p) { return p.alignment().analysisRateHz; },
            "The sample rate, in Hz, both inputs were analysed at.")
        .def_property_readonly("step", [](const PyAlignment &p) { return p.alignment().stepSamples; },
            "Samples, at the analysis rate, between analysis frames.")
        .def_property_readonly("parameters", [](const PyAlignment &p) { return p.alignment().parameters; },
            "The plug-in's parameters the alignment ran with, by identifier.")
        .def_property_readonly("warnings", [](const PyAlignment &p) { return p.alignment().warnings; },
            "Why the alignment may mean little, one line each (also raised as AlignmentWarning).")
        .def("__len__", [](const PyAlignment &p) { return p.alignment().path.size(); })
        .def("__repr__", &PyAlignment::repr)
        .def(py::pickle([](const PyAlignment &p) { return p.state(); },
                        [](const py::tuple &t) { return PyAlignment::fromState(t); }));

    // Built once and used in both docstrings below. pybind11 copies the text it is given, so the
    // joined temporaries may go once each def is done.
    const std::string alignDefaults = parameterDoc(defaultParameterValues());
    // Arguments after kw_only can be passed by name only. refine is bound by its own name, and the
    // keywords left over reach keywordParameters, which refuses unknown ones.
    m.def("align", &align, py::arg("a"), py::arg("b"), py::arg("sample_rate"), py::kw_only(),
          py::arg("refine") = true,
          ("align(a, b, sample_rate, *, refine=True, **parameters) -> Alignment\n\n"
           "Aligns recording a with recording b, as duetto-align aligns two files. With refine "
           "(the default, as in duetto-align), the plug-in's path is refined as duetto-align "
           "refines it (kept, with a warning, where that matches no better); refine=False keeps "
           "the plug-in's path (duetto-align --no-refine).\n\n"
           "a, b: numpy arrays of samples, float32, float64 or int16 (read as 16-bit files are, over "
           "32768), 1-D or 2-D (samples, channels), channels averaged.\n"
           "sample_rate: their rate in Hz, or a pair (rate of a, rate of b).\n\n"
           "Keyword arguments, the plug-in's parameters (duetto-align's defaults; unless zone_width "
           "is given, the zone is chosen as duetto-align chooses it: 10 s, and 30 s only around "
           "holds that need it):\n" +
           alignDefaults +
           "\nRaises TypeError or ValueError naming a bad argument, ValueError with duetto-align's "
           "message for what it refuses. The GIL is released while aligning.").c_str());
    m.def("align_files", &alignFilePair, py::arg("path_a"), py::arg("path_b"), py::kw_only(),
          py::arg("refine") = true, py::arg("allow_truncated") = false,
          ("align_files(path_a, path_b, *, refine=True, allow_truncated=False, **parameters) -> Alignment\n\n"
           "Aligns two audio files as duetto-align does (any format libsndfile reads). refine as "
           "for align; with allow_truncated, a truncated or corrupt file is aligned as far as it "
           "decodes (duetto-align --allow-truncated).\n\n"
           "Keyword arguments, the plug-in's parameters:\n" + alignDefaults +
           "\nRaises OSError for a file that cannot be opened, ValueError with duetto-align's message "
           "for one it cannot align.").c_str());
    m.def("parameters", &parameterList,
          "parameters() -> list of dict\n\n"
          "The plug-in's parameters: keyword, identifier, kind, range, unit, value names, the "
          "defaults of align and of Follower and the plug-in's own, and a summary.");

    // The mutex makes PyFollower neither copyable nor movable, so pybind11 constructs it in place,
    // and unlike Alignment it has no pickle support.
    py::class_<PyFollower>(m, "Follower",
        ("Follower(reference, sample_rate, *, live_rate=None, keep_path=False, **parameters)\n\n"
         "Follows a live performance against a reference recording, as duetto-follow does: push "
         "blocks of live samples as they arrive and get the matching reference time of each analysis "
         "frame they complete.\n\n"
         "reference: a numpy array as align takes it, at sample_rate Hz. live_rate: the live blocks' "
         "rate (default sample_rate). keep_path: keep the whole band, for final_path().\n\n"
         "Keyword arguments, the plug-in's parameters (duetto-follow's defaults):\n" +
         parameterDoc(follow::followDefaults())).c_str())
        .def(py::init<const py::handle &, const py::handle &, const py::handle &, bool, const py::kwargs &>(),
             py::arg("reference"), py::arg("sample_rate"), py::kw_only(), py::arg("live_rate") = py::none(),
             py::arg("keep_path") = false)
        .def("push", &PyFollower::push, py::arg("block"),
            "push(block) -> list of (live_sec, reference_sec)\n\n"
            "Takes the next live samples (a numpy array as align takes it, any length) and returns a "
            "position for every analysis frame they complete: its time in the live input and the "
            "matching time in the reference, duetto-follow's lines.")
        .def("final", &PyFollower::final,
            "final() -> list of (live_sec, reference_sec)\n\n"
            "Ends the live input and returns the positions of the frames still open (completed with "
            "silence), as duetto-follow does at the end of its input.")
        .def("final_path", &PyFollower::finalPath,
            "final_path() -> (reference_sec, live_sec)\n\n"
            "After final(), with keep_path=True: the back-tracked path through the whole band, as "
            "duetto-follow --final writes it.")
        .def_property_readonly("analysis_rate", &PyFollower::analysisRate,
            "The sample rate, in Hz, both inputs are analysed at.")
        .def_property_readonly("hop_sec", &PyFollower::hopSec, "Seconds between analysis frames.");
}
