#ifndef DUETTO_FEATURE_FEEDER_H
#define DUETTO_FEATURE_FEEDER_H

#include "Finder.h"
#include "Matcher.h"

#include <cstddef>
#include <memory>
#include <vector>

/**
 * Queues the frames of both performances and decides which matcher consumes
 * the next one: both in lockstep while A's matcher has fewer frames than its
 * band is wide, then as the gradient limit and the finder direct. Owns the
 * finder; the matchers belong to the pipeline and must outlive the feeder.
 */
class DuettoFeatureFeeder
{
public:
    /** m1 is A's matcher (the one holding the band), m2 is B's. */
    DuettoFeatureFeeder(Matcher *m1, Matcher *m2);
    ~DuettoFeatureFeeder();

    DuettoFeatureFeeder(const DuettoFeatureFeeder &) = delete;
    DuettoFeatureFeeder &operator=(const DuettoFeatureFeeder &) = delete;

    /**
     * Queues one frame per performance (an empty vector is dropped) and lets
     * the matchers consume until at least one queue is empty.
     */
    void feed(std::vector<double> f1, std::vector<double> f2);

    /** Consumes everything still queued. */
    void finish();

    /** The owned finder; ownership stays with the feeder. */
    Finder *getFinder() { return m_finder.get(); }

protected:
    void feedBlock();
    void feed1();
    void feed2();

    std::unique_ptr<Finder> m_finder;
    Matcher *m_pm1;
    Matcher *m_pm2;
    /**
     * A first-in first-out queue of feature vectors on a ring of slots kept
     * for the whole run. Vectors are moved in and out, so pushing and
     * popping allocate nothing until the queue holds more vectors than
     * ever before, when the ring doubles.
     */
    class FrameQueue
    {
    public:
        FrameQueue();
        bool empty() const { return m_count == 0; }
        size_t size() const { return m_count; }
        std::vector<double> &front() { return m_slots[m_head]; }
        void push_back(std::vector<double> frame);
        /** Removes the front vector (and frees what is left of it). */
        void pop_front();

    private:
        std::vector<std::vector<double>> m_slots;
        size_t m_head;
        size_t m_count;
    };

    FrameQueue m_q1;
    FrameQueue m_q2;
};

#endif
