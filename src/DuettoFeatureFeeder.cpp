#include "DuettoFeatureFeeder.h"

DuettoFeatureFeeder::DuettoFeatureFeeder(Matcher *m1, Matcher *m2) :
    m_pm1(m1),
    m_pm2(m2)
{
    m_finder.reset(new Finder(m1));
}

DuettoFeatureFeeder::~DuettoFeatureFeeder() = default;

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

void
DuettoFeatureFeeder::feed1()
{
    m_pm1->consumeFeatureVector(m_q1.front());
    m_q1.pop_front();
}

void
DuettoFeatureFeeder::feed2()
{
    m_pm2->consumeFeatureVector(m_q2.front());
    m_q2.pop_front();
}
