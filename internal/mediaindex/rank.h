// The ranking of full-text matches, as the search orders them.
#pragma once

#include <string>

#include "internal/errs/errs.h"

struct sqlite3;

namespace velmora::mediaindex {

// Registers on the connection an FTS5 auxiliary function, by the given name,
// that scores a row exactly as FTS5's own bm25 does (same constants, same
// inverse document frequencies, same arithmetic in the same order, so ties
// stay ties to the last bit) but reads each row's token count from a table
// of all rows' sizes kept with the connection, instead of running one lookup
// statement per matching row. The table is loaded, within the query's own
// snapshot, once a query has matched enough rows to be worth it, and is
// reused until another connection changes the database. Registered as
// "bm25" it takes the place of the built-in function on that connection
// only.
errs::Status installRanking(sqlite3* db, const std::string& name);

}  // namespace velmora::mediaindex
