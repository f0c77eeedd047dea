// Two-table JOIN (join_parse.h reads the statement): a join of two tables on
// one equality, with an optional single WHERE condition, one ORDER BY column
// and a LIMIT. The pairs and their order are those of a nested loop (each
// left row in scan order, its matching right rows in scan order).
//
// Both tables are read in place under their read locks, held together for
// the whole statement (storage/table/table.h, TablePairReadGuard); a row's
// text is written out for the read only where the row holds it compact
// (storage/maps/row_version.h). Each side's WHERE is applied to its rows before
// pairing, a row passing it exactly when SELECT * FROM <that table> WHERE
// <the condition> would return the row; the right rows of a left row are found through the right table's
// primary key when the ON names it, or an index of an int column it names,
// else through a hash of the right rows that pass their WHERE (their
// texts, kept for the statement, and value hashes). Without ORDER
// BY the pairs go straight into the reply up to the LIMIT; with it only the
// pairs the order can still put within the LIMIT are kept, with their sort
// keys. The hash and its texts, the pairs kept, their keys and the reply
// count together against the reply limit (json_buf.h).
//
// Reply: {"ok":true,"rows":[...]}; SELECT * rows carry "<alias>.<column>"
// members for every column of both schemas.
#pragma once

#include <cstddef>
#include <cstdint>

#include "query/join_parse.h"
#include "query/json_buf.h"

struct Table;

// left_table/right_table hold internal names. 0 with *out an owned reply.
int select_join_rows_json(const JoinQuery* query, char** out, char* err, size_t errlen);

// The same statement the plain way, kept as the reference the in-place join
// is tested against: both tables copied whole, one after the other, then
// joined, sorted and formatted over the copies. Same replies.
int select_join_rows_json_copied(const JoinQuery* query, char** out, char* err, size_t errlen);

// Copies of the table's live rows (newest version of each key), under the
// table's read lock. Caller frees with free_select_rows. 0; -1 "oom".
int collect_visible_rows(Table* table, SelectRow** rows_out, int* count_out, char* err,
                         size_t errlen);
