// The statement grammar of the procedure BKT as parse-control tables.
#pragma once

#include "vxhost.h"

// Writes the header counts and the fifteen table pointers into control (the
// other fields are left as they are).  The tables are static data.
void bktGrammarFill(bktParseControl *control);
