// Population summaries as the tool prints them: a table by kind, or JSON.
#pragma once

#include <cstdio>

#include "population.h"
#include "tool_common.h"

namespace rerido::tool {

// Databases, keys and bytes by kind, marking what a restore carries, with
// the totals of the carried and of all databases.
void print_population_table(const population::Summary &s, FILE *out);
// The same as a JSON object under key.
void json_population(Json &j, const char *key, const population::Summary &s);

}  // namespace rerido::tool
