#ifndef DUETTO_ALIGN_LABELFILE_H
#define DUETTO_ALIGN_LABELFILE_H

#include "Alignment.h"
#include "MidiFile.h"

#include <functional>
#include <string>
#include <vector>

namespace duetto {

// The annotation formats duetto-align carries from one recording to another.
//   Audacity  label track: "start<TAB>end<TAB>text" lines (end = start for a
//             point), and the "\<TAB>low<TAB>high" lines of spectral selections
//   SvCsv     Sonic Visualiser CSV: "time[,value[,duration]][,label]"
//   TimeList  one time a line
//   Midi      a Standard MIDI File
enum class LabelFormat { Detect, Audacity, SvCsv, TimeList, Midi };

// "audacity", "csv", "list" or "midi"; throws UsageError for anything else.
LabelFormat parseLabelFormat(const std::string &name);
const char *labelFormatName(LabelFormat format);

// One annotation in the time of its recording. A point has endSec == startSec.
// MIDI files give one per note (its name, as "C4" or "F#5", from note-on to
// note-off) and one per marker or cue point (its text).
struct Label {
    double startSec;
    double endSec;
    std::string text;
};

// A file of annotations as it was read, which can give its labels and write
// itself again, byte for byte, with its times moved. Times are seconds from
// the start of the recording the file annotates.
class LabelFile {
public:
    // Reads and checks the whole file ("-": standard input). With Detect the format is taken from
    // the content: a MIDI header, else tabs (Audacity), commas (CSV) or
    // neither (a list); a .mid, .midi, .smf or .kar name means MIDI and a .csv
    // name CSV where the content could be either. An empty file is valid and
    // holds nothing. Throws Failure, naming the file and, for text, the line:
    // a time that is not a number, is negative or uses a decimal comma, a
    // region that ends before it starts, a line of the wrong shape, bytes
    // that are not a MIDI file.
    static LabelFile read(const std::string &path, LabelFormat format = LabelFormat::Detect);

    const std::string &path() const { return m_path; }
    LabelFormat format() const { return m_format; }

    std::vector<Label> labels() const;

    // What a mapping counts: labels (lines with times) of text formats,
    // events of a MIDI file (its end-of-track markers aside).
    size_t itemCount() const;
    const char *itemNoun() const { return m_format == LabelFormat::Midi ? "events" : "labels"; }

    // The time a mapping gives for timeSec; sets clamped when timeSec lay
    // outside what the mapping knows and was moved to its nearest end.
    using TimeFunction = std::function<double(double timeSec, bool &clamped)>;

    // A copy with every time t replaced by map(t), which must never
    // decrease as t grows. A region's end is kept no earlier than its start.
    // clampedItems counts the items with a clamped time.
    LabelFile mapped(const TimeFunction &map, size_t &clampedItems) const;

    // The file's bytes: everything but the times exactly as read. Text times
    // are written with as many decimals as the file's own, at least 6 (to
    // the microsecond). MIDI events keep their order, tracks, division,
    // tempo and time-signature values; see LabelFile.cpp for the clock.
    std::string bytes() const;

    // One line of a text format: kept as it is, or its times (indices into
    // m_times) and the text around them.
    struct TextLine {
        enum Kind { Verbatim, Audacity, Csv, Time } kind = Verbatim;
        std::string text;          // Verbatim: the line; else what follows the time fields
        std::string value;         // Csv: the value column, as written
        bool hasValue = false;     // Csv: a value column
        bool hasDuration = false;  // Csv: a duration column (end - start)
        size_t start = 0;          // index of the start time
        size_t end = 0;            // index of the end time (start for a point)
        std::string lineEnd;       // "\n", "\r\n", or "" on a last line without one
    };

private:
    std::string m_path;
    LabelFormat m_format = LabelFormat::TimeList;
    int m_decimals = 6;
    std::string m_bom;                  // a UTF-8 byte-order mark the text began with
    std::vector<double> m_times;        // every time the file holds, in file order
    std::vector<TextLine> m_lines;      // text formats
    bool m_hasMidi = false;
    midi::MidiFile m_midi;
    std::vector<double> m_sourceTimes;  // MIDI: each event's time as read, end-of-track markers too
};

// A label file carried from one recording into another's time.
struct CarriedLabels {
    LabelFile file;
    size_t clamped = 0;     // items outside the aligned span, moved to its end
};

// Carries file through the alignment, from A to B (with reverse, from B to
// A), each time mapped as --at maps it. Times after the last path point lie
// outside what the alignment matched and go to the other file's time at
// that point, and are counted; times before frame 0's centre follow --at
// (one to one from frame 0).
CarriedLabels carryLabels(const LabelFile &file, const Alignment &alignment, bool reverse);

// The one warning line for clamped items, or empty when none were.
std::string clampWarning(const CarriedLabels &carried, const Alignment &alignment, bool reverse);

// The bytes of file carried through the alignment; warning is set to
// clampWarning's line.
std::string carriedBytes(const LabelFile &file, const Alignment &alignment, bool reverse,
                         std::string &warning);

}

#endif
