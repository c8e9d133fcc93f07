#include "DuettoFeatureFeeder.h"

DuettoFeatureFeeder::DuettoFeatureFeeder(Matcher *m1, Matcher *m2) :
    m_pm1(m1),
    m_pm2(m2)
{
    m_finder.reset(new Finder(m1));
}

DuettoFeatureFeeder::~DuettoFeatureFeeder() = default;

namespace {

// Slots a queue starts with: the drift between two performances of one
// piece seldom queues more frames than this in the first minutes.
const size_t initialQueueSlots = 64;

}

DuettoFeatureFeeder::FrameQueue::FrameQueue() :
    m_slots(initialQueueSlots),
    m_head(0),
    m_count(0)
{
}

void
DuettoFeatureFeeder::FrameQueue::push_back(std::vector<double> frame)
{
    if (m_count == m_slots.size()) {
        // Full: the vectors move, in queue order, to a ring twice the size.
        std::vector<std::vector<double>> grown(m_slots.size() * 2);
        for (size_t i = 0; i < m_count; ++i) {
            grown[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
        }
        m_slots.swap(grown);
        m_head = 0;
    }
    m_slots[(m_head + m_count) % m_slots.size()] = std::move(frame);
    ++m_count;
}

void
DuettoFeatureFeeder::FrameQueue::pop_front()
{
    m_slots[m_head] = std::vector<double>();
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
}

void
DuettoFeatureFeeder::feed(std::vector<double> f1, std::vector<double> f2)
{
    if (!f1.empty()) m_q1.push_back(std::move(f1));
    if (!f2.empty()) m_q2.push_back(std::move(f2));

    while (!m_q1.empty() && !m_q2.empty()) {
        feedBlock();
    }
}

void
DuettoFeatureFeeder::finish()
{
    while (!m_q1.empty() || !m_q2.empty()) {
        feedBlock();
    }
}

void
DuettoFeatureFeeder::feedBlock()
{
    if (m_q1.empty()) {
        feed2();
    } else if (m_q2.empty()) {
        feed1();
    } else if (m_pm1->getFrameCount() < m_pm1->getBlockSize()) {
        // Lockstep opening: neither side may start more than a block
        // behind the other, or its first row would reach outside the band.
        feed1();
        feed2();
    } else if (m_pm1->isOverrunning()) {
        feed2();
    } else if (m_pm2->isOverrunning()) {
        feed1();
    } else {
        switch (m_finder->getExpandDirection(m_pm1->getFrameCount() - 1,
                                             m_pm2->getFrameCount() - 1)) {
        case Matcher::AdvanceThis:
            feed1();
            break;
        case Matcher::AdvanceOther:
            feed2();
            break;
        case Matcher::AdvanceNone:
        case Matcher::AdvanceBoth:
            feed1();
            feed2();
            break;
        }
    }
}

// The queued vector itself goes to the matcher, which keeps it.
void
DuettoFeatureFeeder::feed1()
{
    m_pm1->consumeFeatureVector(std::move(m_q1.front()));
    m_q1.pop_front();
}

void
DuettoFeatureFeeder::feed2()
{
    m_pm2->consumeFeatureVector(std::move(m_q2.front()));
    m_q2.pop_front();
}
