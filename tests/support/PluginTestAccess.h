#ifndef DUETTO_PLUGIN_TEST_ACCESS_H
#define DUETTO_PLUGIN_TEST_ACCESS_H

#include "DuettoVampPlugin.h"
#include "MatcherTestAccess.h"

#include <vector>

// What the tests read and do beneath the plug-in's Vamp interface: its run
// state, the start time of a run, and the conversion of a path into the
// alignment outputs, called directly.
struct PluginTestAccess {
    static bool hasPipeline(const DuettoVampPlugin &p) { return bool(p.m_pipeline); }
    static bool holdsLock(const DuettoVampPlugin &p) { return p.m_locked; }
    static void setStartTime(DuettoVampPlugin &p, Vamp::RealTime t) { p.m_startTime = t; }

    static Vamp::Plugin::FeatureSet pathToFeatures(const DuettoVampPlugin &p,
                                                   const std::vector<int> &pathx,
                                                   const std::vector<int> &pathy, int len) {
        return p.pathToFeatures(pathx, pathy, len);
    }

    /** What the run's band has taken from the heap (MatcherTestAccess::bandReservedBytes). */
    static size_t bandReservedBytes(DuettoVampPlugin &p) {
        return MatcherTestAccess::bandReservedBytes(p.m_pipeline->getMatcher1());
    }
};

#endif
