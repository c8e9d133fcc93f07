#ifndef DUETTO_ALIGN_PAGEASSETS_H
#define DUETTO_ALIGN_PAGEASSETS_H

#include <string>

// The listening page's own files (page/ in the source tree), built into the
// program: the HTML skeleton with its @NAME@ slots, the style and the script.
namespace duetto {
namespace pageassets {

std::string html();
std::string style();
std::string script();

}
}

#endif
