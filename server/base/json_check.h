// The strict check every request text passes before anything reads it.
//
// A request must be one JSON text by RFC 8259, read by a validating parser
// (simdjson): UTF-8 throughout, strings with only the escapes JSON knows and
// no raw control byte, \u escapes that name whole characters (no surrogate
// half alone), numbers in JSON form that a 64-bit integer or a double holds,
// nothing after the value. On top of the grammar: no object in it names a
// member twice (names compared decoded), and it nests at most
// kJsonRequestMaxDepth levels (base/json_limits.h). So no row a request carries can be one that
// start-up refuses to load, and no text stored from it can make a reply
// that is not JSON.
#pragma once

#include <cstddef>

#include "base/json_limits.h"

// Checks the len bytes at text, which may be read up to room bytes (room >=
// len + kJsonReadPadding: read in place; anything less: copied first). 0 when
// the text is a request by the rules above; else -1 with the client's
// message:
//   "request is not valid UTF-8 (byte N)"  bytes that are not UTF-8, or a
//                                          \u escape of a lone surrogate half
//                                          (N: the offending byte or escape)
//   "repeated member \"NAME\""             an object names NAME twice (NAME
//                                          cut at 64 bytes)
//   "request nested too deep (more than 65 levels)"
//   "invalid request"                      any other text that is not JSON
//   "oom"                                  (ERR_OOM) memory ran out
int json_request_check(const char* text, size_t len, size_t room, char* err, size_t errlen);
