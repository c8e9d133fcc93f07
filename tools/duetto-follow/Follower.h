#ifndef DUETTO_FOLLOW_FOLLOWER_H
#define DUETTO_FOLLOW_FOLLOWER_H

#include "AnalysisSettings.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Finder.h"
#include "Matcher.h"
#include "Relocaliser.h"

#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace duetto { class AudioInput; }

namespace duetto::follow {

// How the position is read off the band's frontier. The defaults are the
// ones the accuracy benchmark chose (bench/accuracy/follow.sh); what each
// was measured against is in docs/benchmarks.md.
struct EstimateRule {
    // Frontier cells are first compared by path cost over (n +
    // lengthOffset), n a path length into cell (i, j), i the reference
    // frame and j the live frame: a raw cost favours the cells of shorter
    // paths, near the band's start. The cheapest cell by that measure sets
    // the per-step cost c and the tempo (below). Over i + j steps a path
    // steeper or flatter than the diagonal costs more per step than the
    // diagonal through frames alike (a straight step pays the whole
    // distance, a diagonal one the diagonal weight w for two), so the
    // estimate falls behind a performer far faster than the reference (and
    // runs ahead of one far slower) when the two timbres' frames differ
    // about as much everywhere. n goes
    // straightShare of the way from i + j towards the steps of the
    // straight path to the cell weighed alike, (2 / w) (w min(i, j) +
    // |i - j|); 0 is i + j, 1 would weigh every slope alike, which lets the
    // estimate run up or down the band on chance.
    double lengthOffset = 100.0;
    double straightShare = 0.2;
    // The cell chosen is the one with the lowest path cost less
    // c x (i + j + lengthOffset) (its excess over the per-step cost), plus
    // windowWeight times the distances of the last windowFrames live frames
    // along a straight line into the cell at the tempo: a recent stretch
    // matched at the tempo the performance has, which places a live frame
    // within a held chord or a run of repeated notes where the path cost
    // alone is nearly flat. windowFrames 0 compares by path cost per step
    // alone.
    int windowFrames = 50;
    double windowWeight = 0.5;
    // When the chosen cell lies in the newest reference row, short of the
    // newest live frame (the live side is ahead of the reference frames the
    // feeder has let in), the estimate goes on from that cell at the tempo
    // of the path leading to it. The tempo is measured over this many live
    // frames of back-tracking; 0 leaves the estimate at the newest row,
    // below 0 the newest row is not looked at, and either lays the window
    // at tempo 1.
    int tempoFrames = 100;
    // The estimate stays at the reference's start until a live frame
    // departs from the room before the first note: until the power its
    // features hold above startRatio times their mean over the frames
    // before (of which there are at least startHistory), scaled to the
    // level a fifth of the frame's features stay below over their own
    // means (at least 1), exceeds
    // startExcess times that scaled mean's whole power. It stays where it is
    // while a live frame's power is below quietRatio times the highest of
    // the last peakFrames frames (the performer has stopped). 0 turns
    // either off. A frame that holds more than startRoomExcess times the
    // scaled mean's power above it, without departing, is not the room
    // either, and is kept out of the means: otherwise the quiet first notes
    // of a piece over loud noise raise the room until no note departs from
    // it (startRoomExcess as startExcess: every frame before the start is
    // the room).
    double startRatio = 30.0;
    double startExcess = 1.0;
    double startRoomExcess = 0.1;
    long startHistory = 5;
    // Live frames before the start, and while the performer is silent,
    // are kept from the band altogether, so that a long noisy opening or a
    // pause cannot push the band off the place where the music goes on (a
    // band reaches back only its zone).
    bool skipQuiet = true;
    double quietRatio = 1e-3;
    int peakFrames = 500;
    double pauseSlowdown = 6;
    // The estimate never goes back by more than this many frames: the
    // frontier's cheapest cell can flicker between rival places, while a
    // performer rarely jumps back.
    double maxBackFrames = 1e9;
    // How the reference enters the band. The plug-in's feeder lets a
    // reference frame in when the band's cheapest frontier cell asks for
    // it; the reference is known ahead, so the follower also lets frames in
    // while the band's newest row is fewer than aheadFrames past the
    // estimate (within the run limit, so that the band keeps the shape
    // the core's memory bounds assume). The plug-in's feeder opens the
    // band in lockstep over its first block (a zone's worth of frames),
    // which holds the band to one reference frame a live frame there: a
    // performer much faster than the reference is lost from the start
    // (and after every jump). The follower's opening is openingFrames
    // long (0: the first frame alone; below 0: the block). The band's
    // first row is silenceKept frames before the reference's first frame
    // with energy.
    int aheadFrames = 10;
    int openingFrames = 0;
    int silenceKept = 5;
    // The band's rows need not be the reference's frames one for one: each
    // row holds the reference at a place that moves on by the band's rate
    // (reference frames a row; the frame held is the place's whole part,
    // so below 1 a frame is held by several rows, above 1 frames are left
    // out). The band's steps favour its diagonal, so it falls behind a
    // performer much faster than the rows go and runs ahead of one much
    // slower; a band whose rows go at the performer's tempo has its
    // diagonal on the performance. With stretchFrames above 0, once the
    // band has taken stretchAfter played live frames the rate is the
    // tempo of the positions given out over the last stretchFrames of
    // them (fewer, as far back as there are; between minTempo and
    // maxTempo), moved stretchShare of the way from 1 towards it, and the
    // rate goes towards that by at most stretchStep a live frame. A jump
    // comes after the band has lost the performer, while the positions
    // given out measured no tempo: the new band's rows go at the rate of
    // stretchBackFrames live frames before the first live frame it takes,
    // and the rate is measured again from the jump on. 0: one row a
    // reference frame, as the plug-in's band has.
    int stretchFrames = 500;
    int stretchAfter = 150;
    double stretchShare = 1.0;
    double stretchStep = 0.01;
    int stretchBackFrames = 250;
    // The position given out (and the tempo measured from it) with steady
    // on: it never goes back, unless the estimate has stayed more than
    // backGapFrames behind it for backHoldFrames live frames in a row;
    // so it never wanders back through a flicker of the estimate, and the
    // tempo is never negative but across such a return. Off: the estimate
    // as it is.
    bool steady = true;
    double backGapFrames = 25;
    int backHoldFrames = 25;
    // Re-localisation: every searchEveryFrames live frames of the band the
    // last searchFrames of them are searched for in the whole reference
    // (Relocaliser, at searchStep frames a step), on a thread of its own;
    // the result is taken searchDelayFrames later. The estimate jumps to a
    // match that ends more than jumpMinFrames from it and scores below
    // jumpRatio times the best match ending within nearFrames of it, once
    // agreeingSearches such matches of the last voteFrames live frames
    // (this one among them) place it alike: each moved on by the live
    // frames since at tempo 1, within confirmFrames plus tempoTolerance
    // times the frames since. The new band starts jumpMarginFrames before
    // the match. searchFrames 0: no searches.
    int searchFrames = 75;
    int searchStep = 3;
    int searchEveryFrames = 10;
    int searchDelayFrames = 5;
    double searchCellSec = 400e-9;
    double jumpMinFrames = 150;
    double jumpRatio = 0.8;
    double nearFrames = 25;
    double confirmFrames = 10;
    double tempoTolerance = 0.3;
    double voteFrames = 100;
    int agreeingSearches = 3;
    // With verifyFrames above 0, agreeing matches are not jumped to at
    // once but tracked: over each of the next verifyFrames live frames the
    // line of lineFrames band frames into the candidate (its tempo between
    // minTempo and maxTempo, on a grid of factors of tempoFactor from 1
    // and then within half a factor of the best; its place first within
    // lineOffsets frames of the match, then within a frame of where the last
    // one led) is compared with the best such line into the band's
    // estimate, and the estimate jumps when the candidate's distances add
    // up to less than verifyRatio times the band's. The candidate is
    // dropped when the band's estimate comes within nearFrames of it, or
    // within jumpMinFrames while its distances so far add up to no less
    // than verifyRatio times the band's.
    // A search prefers, of matches alike, the one nearer the estimate: its
    // score is weighed up by farPenalty for every frame away.
    double farPenalty = 3e-4;
    int verifyFrames = 25;
    double verifyRatio = 0.8;
    int lineFrames = 50;
    int lineOffsets = 3;
    double minTempo = 0.5;
    double maxTempo = 2.0;
    double tempoFactor = 1.08;
    // ... and when the band's own lines over those frames are, on average,
    // above lossRatio times their usual level: the mean of the band's best
    // line at each search, each adding at least levelWeight of itself,
    // once there are levelSamples of them (a band that has not yet played
    // for long has no usual level to leave).
    double lossRatio = 1.2;
    double levelWeight = 0.02;
    int levelSamples = 25;
    // A loss that lasts: a candidate whose lines add up to less than
    // lastingRatio times the band's while the band's are above lastingLoss
    // times their usual level is a win for it, short of a clear loss. Once
    // lastingWins wins of the last lastingFrames live frames (this one
    // among them) place their candidates alike, each moved on by the live
    // frames since at tempo 1 (within confirmFrames plus tempoTolerance
    // times the frames since), the estimate jumps there too: after a
    // repeat or a skip played in another timbre, the band's wrong place
    // can fit nearly as well as its usual level, but the true place keeps
    // coming back ahead of it. lastingWins 0: only a clear loss jumps.
    int lastingWins = 3;
    double lastingRatio = 0.9;
    double lastingLoss = 0.9;
    double lastingFrames = 100;
    int jumpMarginFrames = 10;
    // Held chords. Within a held chord the band's cells are alike and its
    // estimate stalls, behind the performer, until the next chord's first
    // frames arrive. The reference is known ahead, and with it where its
    // notes start: a frame starts one when the rise of its features over
    // their highest in the onsetFrames frames before (each rising
    // feature's log ratio, onsetFloor added to both sides, summed) reaches
    // onsetThreshold, at least onsetGapFrames after the last that did. The
    // highest of the frames before and not the last alone, and the ratio
    // over a floor, so that the flutter of a decaying chord, its
    // reverberation and the room under it rise far less than a new note.
    // While the estimate sits between two onsets of the reference, it
    // goes on from where it came in at carryRate times the tempo, but no
    // further than carryMarginFrames short of the next onset: there it
    // waits for the band, which moves on once the performer plays the
    // next note. carryRate 0 (or onsetThreshold 0): the band's estimate
    // alone.
    double onsetThreshold = 12;
    double onsetFloor = 1e-3;
    int onsetFrames = 3;
    int onsetGapFrames = 5;
    double carryRate = 1.0;
    double carryMarginFrames = 1;
    // Onsets also tell rival places apart: the frontier's cells are
    // compared (see windowWeight) with onsetWeight added for each live
    // onset along the line into the cell with no onset of the reference
    // within onsetNearFrames, and for each onset of the reference the line
    // crosses with no live onset within onsetNearFrames. Live onsets are
    // found as the reference's are. 0: onsets play no part in it.
    double onsetWeight = 1.0;
    long onsetNearFrames = 2;
    // The band compares, beside the conditioned features (whose total is
    // 1), a refinement's frames of both sides when they are given
    // (BandExtras): the rises of the band powers on a loudness scale, of
    // total bandOnsetWeight, and the pitch-class profile, of total
    // bandChromaWeight. Played on another instrument, the same notes keep
    // their pitch classes and the rises where they start far better than
    // the conditioned features do. 0 for both: the conditioned features
    // alone, as the plug-in compares them.
    double bandOnsetWeight = 0.3;
    double bandChromaWeight = 1.5;
};

// The conditioned features of every frame of an audio file, analysed as
// the plug-in analyses its input (the host adapter's spectra, the
// plug-in's extractor and conditioner).
// The reference as the follower takes it: every frame's conditioned
// features and its BandExtras (none: the band compares the features alone).
struct ReferenceFrames {
    std::vector<std::vector<double>> features;
    std::vector<std::vector<double>> extras;
};

// The reference frames of an audio file.
ReferenceFrames featuresOf(duetto::AudioInput &input, const AnalysisSettings &settings);

// Follows a live performance against a reference whose features are all
// known ahead. The reference is performance A (the rows of the band), the
// live input performance B (its columns), in the core's two matchers, whose
// cell rule, band and distances are the plug-in's; the follower decides
// which frame each matcher takes next (EstimateRule::aheadFrames), where
// the plug-in's feeder decides for two inputs that both arrive live.
//
// The position of each live frame is read off the band's frontier: the
// cell of its newest column or newest row that the rule finds cheapest,
// with the distances and the stored steps of the newest live frames behind
// it. Nothing else of the band is read, so with keepPath false a matcher
// that keeps only its newest rows gives constant memory.
class Follower {
public:
    // referenceOnsets, when they are known (a score's notes), are the
    // reference frames that start a note; otherwise they are found in its
    // features (EstimateRule: onsets). When the reference has extras and
    // the rule weighs them, follow() must be given the live frames' too.
    Follower(const AnalysisSettings &settings, ReferenceFrames reference,
             bool keepPath, EstimateRule rule = EstimateRule(),
             std::optional<std::vector<long>> referenceOnsets = std::nullopt);

    // Whether follow() takes the live frames' BandExtras.
    bool takesExtras() const { return m_extrasSize > 0; }
    ~Follower();
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    // Takes the spectrum (blockSamples + 2 floats, the host's layout) of
    // the next live frame and returns the matching reference frame (the
    // steady position, unless the rule turns it off); extras are the
    // frame's BandExtras when the reference's were given.
    double follow(const float *spectrum, const std::vector<double> *extras = nullptr);

    long referenceFrames() const { return long(m_reference.size()); }

    // Reference frames per live frame over the last few seconds (1 before
    // there is enough history).
    double tempoRatio() const;

    // Ends the live input and returns the back-tracked path through the
    // whole band, (reference frame, live frame) from the first cell after
    // (0, 0), as the plug-in finds it at the end of a run. Only with
    // keepPath; call once.
    std::vector<std::pair<int, int>> finalPath();

    // With keepPath: the point of the band's path into the cell the latest
    // estimate was read from, frames live frames of the band before the
    // newest, as (reference frame, live frame); (-1, -1) where the band
    // has no such point. What the band makes of an earlier moment once it
    // has heard more; the estimate does not use it.
    std::pair<long, long> pathBefore(int frames) const;

    // Jumps taken to a place the relocaliser found.
    long jumps() const { return m_jumps; }

    // The latest jump: the live frame it was taken at, and the reference
    // frames the estimate left and went to.
    struct JumpTaken {
        long liveFrame = -1;
        double from = 0;
        double to = 0;
    };
    const JumpTaken &lastJump() const { return m_lastJump; }

private:
    // The band: the core's two matchers, A's (rows: reference frames from
    // firstReference on) and B's (columns: the live frames it was given),
    // and the finder that decides which side the band expands and traces
    // its path. A jump starts a new one.
    struct Band {
        Band(const Matcher::Parameters &parameters, size_t first);
        Matcher reference;
        Matcher live;
        Finder finder;
        size_t firstReference;        // the reference frame of row 0
        double nextPlace;             // the place of the next row to hand to the band
        std::vector<double> rowPlace; // each row's place in the reference (EstimateRule::stretchFrames)
        // Whether every frame of a reference of size frames has been handed to the band.
        bool fed(size_t frames) const { return !(nextPlace < double(frames)); }
        // The reference frame a row holds, and the place of a row, possibly
        // fractional or past the newest (at rate a row beyond it).
        double placeOfRow(double row, double rate) const;
        long frameOfRow(long row, double rate) const { return long(std::floor(placeOfRow(double(row), rate))); }
        long liveAfterEnd = 0;        // live frames that came after the reference's last
        int lastReferenceWithEnergy = 0;
        int lastLiveWithEnergy = 0;
        std::vector<long> liveOfColumn;   // with keepPath: each column's live frame
        std::deque<bool> columnOnsets;    // whether each of the newest columns' live frames starts a note
        int readRow = -1;             // the cell the latest estimate was read from (-1: none yet)
        int readColumn = -1;
    };

    void startBand(size_t firstReference);
    void feedReference();
    void feedReferenceAhead();
    double followInBand(long frame, const std::vector<double> &live, const float *extras, bool isPlaying);
    void weigh(const std::vector<double> &extras, std::vector<float> &into) const;
    const std::vector<double> &bandFrame(const std::vector<double> &features, const float *extras);
    bool relocalise(long frame, const std::vector<double> &live, const std::vector<float> &extras,
                    double estimate);
    // A straight line through the reference: its place at the newest band
    // frame, reference frames per band frame, and its mean distance.
    struct Line {
        double place;
        double slope;
        double distance;
    };
    double lineDistance(double place, double slope) const;
    Line bestLine(double place, double slope, double slopeFactor, int slopes, int offsets) const;
    Line fittedLine(double place, int offsets) const;
    void startTracking(const Relocaliser::Match &match);
    bool track(double estimate);
    // Where a search or a tracked candidate placed the performer: the live
    // frame and the reference frame there.
    struct Sighting {
        long frame;
        double place;
    };
    int agreeing(const std::deque<Sighting> &sightings, long frame, double place) const;
    bool lastingWin(const Line &line);
    bool considerJump(const Relocaliser::Match &match);
    void jump(const Relocaliser::Match &match);
    std::vector<std::pair<int, int>> tracedPath(int lastReference, int lastColumn);
    double frontierEstimate();
    double pathSlope(int row, int column);
    double windowDistance(int row, int column, double slope);
    double held(double estimate);
    double carried(long frame, double estimate);
    bool liveOnset(long frame, const std::vector<double> &live);
    bool liveOnsetAt(long frame) const;
    void markLiveOnsetsNear();
    double onsetMisses(int row, int column, double slope) const;
    double steady(double estimate);
    double remember(double estimate);
    bool playing(const std::vector<double> &features);
    bool departsFromTheRoom(const std::vector<double> &features);

    AnalysisSettings m_settings;
    std::vector<std::vector<double>> m_reference;
    // The reference's BandExtras, the parts the rule weighs, weighed
    // (m_extrasSize values a frame; 0: none), the newest live frame's, and
    // room for a band frame.
    std::vector<float> m_referenceExtras;
    size_t m_extrasSize = 0;
    std::vector<float> m_liveExtras;
    std::vector<double> m_bandFrame;
    bool m_keepPath;
    EstimateRule m_rule;
    FeatureExtractor m_liveExtractor;
    FeatureConditioner m_liveConditioner;
    std::unique_ptr<Band> m_band;
    // With keepPath: the path through the bands before the newest.
    std::vector<std::pair<int, int>> m_path;

    // The band's rate (reference frames a row) and the positions given
    // out for the newest played live frames of the band that measure it,
    // a ring of stretchFrames (emptied by a jump), with how many were put
    // in since.
    double m_rate = 1.0;
    std::vector<double> m_stretchHistory;
    long m_stretchCount = 0;
    // The rate each of the newest live frames was taken at, a ring by live
    // frame, as far back as a jump looks.
    std::vector<double> m_rates;
    void measureRate(double printed);

    long m_liveFrames = 0;        // live frames followed
    long m_skipped = 0;           // live frames kept from the band (opening, pauses)
    double m_estimate = 0;        // the latest estimate, in reference frames
    double m_printed = 0;         // the latest position given out
    int m_behind = 0;             // live frames in a row the estimate has been far behind it
    std::vector<double> m_history;   // recent positions given out, a ring
    long m_historyCount = 0;      // positions put in the ring since it was last emptied
    bool m_started = false;       // the live input has risen above its floor
    std::vector<double> m_noise;  // before the start: each feature's sum over the frames so far
    long m_noiseFrames = 0;       // ... and how many frames those are
    std::vector<double> m_risen;  // the start gate's working room: each feature over its noise
    std::deque<std::pair<double, double>> m_peaks;   // (clock, power): decreasing powers, the window's highest first
    double m_loudnessClock = 0;   // the clock of m_peaks (see playing)

    // Re-localisation: the searches, the live frames they search, and the
    // match waiting for a second search to confirm it.
    std::unique_ptr<Relocaliser> m_relocaliser;
    std::deque<std::pair<long, std::vector<double>>> m_recent;
    std::deque<std::vector<float>> m_recentExtras;   // ... and their weighed BandExtras, when the band takes them
    long m_sinceSearch = 0;       // band frames since the last search started
    long m_searchDelay = 0;       // band frames from a search's start to taking its result
    long m_searchFrame = 0;       // the live frame the last search ends at
    double m_searchEstimate = 0;  // the estimate there
    // The far, clear matches of the recent searches.
    std::deque<Sighting> m_votes;
    // The candidate being tracked (frames 0: none).
    struct Tracked {
        Line line { 0, 1, 0 };
        int frames = 0;
        double candidateSum = 0;
        double bandSum = 0;
    };
    Tracked m_tracked;
    // The recent wins short of a clear loss (lastingWins).
    std::deque<Sighting> m_wins;
    long m_jumpFirstLive = -1;    // the first live frame a jump feeds again; -1: the searched ones
    double m_bandLevel = -1;      // the band's usual line distance
    long m_levelCount = 0;        // the lines it was measured over
    DistanceMetric m_lineMetric;
    // The reference's frames that start a note, in order; the onset the
    // estimate last came in after (-1: before the first, -2: none yet),
    // and the live frame and place it came in at.
    std::vector<long> m_referenceOnsets;
    std::vector<char> m_referenceOnsetAt;     // with onsetWeight: 1 where a reference frame starts a note
    std::vector<char> m_referenceOnsetNear;   // ... and within onsetNearFrames of one
    // The live frames before the newest (onsetFrames of them, a ring by
    // live frame), the measure's view of them, the latest live onset, and
    // whether each recent live frame of the band starts a note.
    std::vector<std::vector<double>> m_liveBefore;
    std::vector<const std::vector<double> *> m_beforeLive;
    long m_lastLiveOnset = -1000000;
    std::deque<std::pair<long, bool>> m_liveOnsets;
    std::vector<char> m_liveOnsetNear;   // by the band's recent columns: within onsetNearFrames of a live onset
    long m_carryOnset = -2;
    long m_carryFrame = 0;
    double m_carryPlace = 0;
    long m_jumps = 0;
    JumpTaken m_lastJump;
};

}

#endif
