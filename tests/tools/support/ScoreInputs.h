#ifndef DUETTO_TEST_SCOREINPUTS_H
#define DUETTO_TEST_SCOREINPUTS_H

#include "MidiFile.h"

#include <cstdint>
#include <string>
#include <vector>

// A MIDI score and a performance of it whose every beat's time is known,
// for the tests of MIDI scores as inputs. The score: 14 notes (the pitches
// of testTune), one on every beat from beat 2 of bar 1, in 3/4; 150 quarter
// notes a minute for the first eight beats, then 100. The performance plays
// the same notes 1.25 times slower after 0.3 s, with the test synthesizer.
namespace tooltest {

const unsigned long scoreDivision = 480;
const int scoreNoteCount = 14;
const unsigned long scoreTempoChangeTick = 8 * scoreDivision;

// The score's seconds at a tick, and the performance's at a score time.
double scoreSecAt(unsigned long tick);
double performanceSec(double scoreSec);

midi::MidiEvent midiEvent(unsigned long tick, std::vector<uint8_t> data);
midi::MidiFile scoreFile();
void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes);

// Writes the score and the performance (44.1 kHz mono 16-bit WAV).
void writeScoreAndPerformance(const std::string &scorePath, const std::string &performancePath);

// Writes the score and a performance of it on bowed strings in a room (44.1
// kHz mono 16-bit WAV): the same notes at the same times as
// writeScoreAndPerformance's, each rising linearly to its peak over
// attackSec from its onset and held into the next, over quiet noise.
void writeScoreAndSlowPerformance(const std::string &scorePath, const std::string &performancePath,
                                  double attackSec);

// Writes the score's rendering, as the programs render it, from its first
// moment (44.1 kHz mono float WAV): a recording whose every time is the
// score's own. Returns its length in seconds.
double writeRendering(const std::string &scorePath, const std::string &renderingPath);

}

#endif
