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
// the start of the recording the file annotates. A text file is held as its
// bytes alone: its lines are parsed again each time they are needed, so
// that what is held stays the size of the file.
class LabelFile {
public:
    // Reads and checks the whole file ("-": standard input). With Detect the format is taken from
    // the content: a MIDI header, else tabs (Audacity), commas (CSV) or
    // neither (a list), leading and trailing blanks aside (a tab after a
    // first field with a comma in it is a CSV label's, unless that field is
    // a time with a decimal comma); a .mid, .midi, .smf or .kar name
    // means MIDI and a .csv name CSV where the content could be either.
    // Lines end with LF, CRLF or CR alone. Blanks around a time are kept as
    // they are. An empty text file is valid and holds nothing; an empty
    // MIDI file is not a MIDI file. Throws Failure, naming the file and, for
    // text, the line: a folder, a time that is not a number, is negative or
    // uses a decimal comma, a region that ends before it starts, a line of
    // the wrong shape, bytes that are not a MIDI file.
    static LabelFile read(const std::string &path, LabelFormat format = LabelFormat::Detect);
    // As read, from bytes already read: path names the file in messages and,
    // with Detect, is looked at as read looks at it.
    static LabelFile fromBytes(const std::string &path, std::string bytes,
                               LabelFormat format = LabelFormat::Detect);

    const std::string &path() const { return m_path; }
    LabelFormat format() const { return m_format; }

    // What the file holds that a mapping leaves as it was or that reading
    // left out, each as one line naming the file ("'x.mid': ..."), for the
    // caller to print as a warning.
    const std::vector<std::string> &warnings() const { return m_warnings; }

    // Each label in the order of the file.
    void forEachLabel(const std::function<void(const Label &)> &take) const;
    std::vector<Label> labels() const;

    // What a mapping counts: labels (lines with times) of text formats,
    // events of a MIDI file (its end-of-track markers aside).
    size_t itemCount() const { return m_items; }
    const char *itemNoun() const { return m_format == LabelFormat::Midi ? "events" : "labels"; }

    // The time a mapping gives for timeSec; sets clamped when timeSec lay
    // outside what the mapping knows and was moved to its nearest end.
    using TimeFunction = std::function<double(double timeSec, bool &clamped)>;

    // The file's bytes with every time t replaced by map(t), which must
    // never decrease as t grows: everything but the times exactly as read.
    // A region's end is kept no earlier than its start. Text times are
    // written with as many decimals as the file's own, at least 6 (to the
    // microsecond). MIDI events keep their order, tracks, division, tempo
    // and time-signature values; see LabelFile.cpp for the clock.
    // clampedItems counts the items with a clamped time.
    std::string mappedBytes(const TimeFunction &map, size_t &clampedItems) const;

private:
    std::string midiBytes(const TimeFunction &map, size_t &clampedItems) const;

    std::string m_path;
    LabelFormat m_format = LabelFormat::TimeList;
    size_t m_items = 0;
    std::vector<std::string> m_warnings;

    // Text formats
    std::string m_text;                 // the whole file, a UTF-8 byte-order mark included
    size_t m_bomSize = 0;
    int m_decimals = 6;
    size_t m_csvColumns = 3;            // CSV: the number columns every line has (time, value, duration)

    // MIDI
    bool m_hasMidi = false;
    midi::MidiFile m_midi;
    std::vector<double> m_times;        // each event's time as read, end-of-track markers aside
    std::vector<double> m_sourceTimes;  // each event's time as read, end-of-track markers too
};

// The one warning line for clampedItems items of file carried outside the
// aligned span, or empty when there were none.
std::string clampWarning(const LabelFile &file, size_t clampedItems, const Alignment &alignment, bool reverse);

// The bytes of file carried through the alignment, from A to B (with
// reverse, from B to A), each time mapped as --at maps it. Times after the
// last path point lie outside what the alignment matched and go to the
// other file's time at that point, and are counted in warning, set to
// clampWarning's line; times before frame 0's centre follow --at (one to
// one from frame 0).
std::string carriedBytes(const LabelFile &file, const Alignment &alignment, bool reverse,
                         std::string &warning);

}

#endif
