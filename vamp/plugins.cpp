// Entry point of the duetto-vamp module: the library's one plug-in type and
// the C descriptor function that Vamp hosts look up.

#include <vamp/vamp.h>
#include <vamp-sdk/PluginAdapter.h>

#include "DuettoVampPlugin.h"

static Vamp::PluginAdapter<DuettoVampPlugin> duettoAdapter;

extern "C" const VampPluginDescriptor *
vampGetPluginDescriptor(unsigned int version, unsigned int index)
{
    if (version < 1) return nullptr;
    if (index == 0) return duettoAdapter.getDescriptor();
    return nullptr;
}
