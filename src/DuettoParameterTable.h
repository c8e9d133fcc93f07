#ifndef DUETTO_PARAMETER_TABLE_H
#define DUETTO_PARAMETER_TABLE_H

#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Matcher.h"

#include <string>
#include <vector>

/**
 * The plug-in's nine parameters, each with what a host is told about it
 * (identifier, name, description, unit, range, quantisation, value names)
 * and the one setting it reads and writes. The plug-in describes, reads and
 * writes its parameters through this table alone; programs that drive the
 * plug-in read ranges and defaults from it. No Vamp types: it builds with
 * the core.
 */
class DuettoParameterTable
{
public:
    /** The settings a parameter reads: three settings records and two switches. */
    struct Settings {
        const FeatureExtractor::Parameters &feParams;
        const FeatureConditioner::Parameters &fcParams;
        const Matcher::Parameters &params;
        bool serialise;
        bool smooth;
    };

    /** The same settings, to be written. */
    struct SettingsTarget {
        FeatureExtractor::Parameters &feParams;
        FeatureConditioner::Parameters &fcParams;
        Matcher::Parameters &params;
        bool &serialise;
        bool &smooth;
    };

    struct Entry {
        const char *identifier;
        const char *name;
        const char *description;
        const char *unit;
        float minValue;
        float maxValue;
        bool isQuantized;
        float quantizeStep;
        std::vector<std::string> valueNames;
        /** The parameter's value in the settings. */
        float (*get)(const Settings &settings);
        /** Stores value into the setting, as it stands (no range check). */
        void (*set)(const SettingsTarget &target, float value);
    };

    /** "serialise" is off and "smooth" on until a host changes them. */
    static const bool defaultSerialise = false;
    static const bool defaultSmooth = true;

    /** Every parameter, in the order hosts are given them. */
    static const std::vector<Entry> &entries();

    /** The entry of an identifier (exact, case-sensitive), or null. */
    static const Entry *find(const std::string &identifier);

    /**
     * An entry's default: its value in freshly constructed settings
     * records, which is what the plug-in starts every object with.
     */
    static float defaultValue(const Entry &entry);
};

#endif
