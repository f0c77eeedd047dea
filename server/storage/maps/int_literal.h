// How an integer column (int, timestamp) compares with a number a statement
// writes: by the number's exact value. 1e3 is 1000, 1000.0 is 1000, and
// 1000.5 equals no integer and lies between 1000 and 1001; a number beyond
// the 64-bit range lies above (or below) every value. A literal that is no
// number is refused for such a column (int_literal_check). Every path that
// compares an integer column with a literal (a row's WHERE test, the
// primary-key look-up, an index's look-up and its ordered tree, a JOIN's
// WHERE, the key of UPDATE and DELETE) reads the literal here and compares
// through int_literal_compare or int_literal_condition.
#pragma once

#include <cstddef>
#include <cstdint>

// A number's exact value, as an integer column sees it.
struct IntLiteral {
    int64_t floor = 0;      // the greatest integer not above the value
    bool fraction = false;  // the value lies strictly between floor and floor + 1
    int8_t beyond = 0;      // +1 above every 64-bit integer, -1 below every one
                            // (floor and fraction then say nothing)
};

enum IntLiteralKind : int {
    INT_LITERAL_NUMBER = 0,
    INT_LITERAL_NULL = 1,         // the null token: equal to nothing, ordered with nothing
    INT_LITERAL_NOT_NUMBER = -1,  // refused where a statement compares it
};

// A decimal number, already unquoted, [b, e), blanks around it skipped (as
// an integer value is read when a row is checked): an optional sign,
// digits with an optional point (a digit on one side of it at least), an
// optional exponent (e or E, an optional sign, digits). Nothing else is a
// number: no blank inside, no hexadecimal, inf or nan. false when it is none.
bool int_literal_parse(const char* b, const char* e, IntLiteral* out);

// A value as a statement or a row writes it (trimmed, one pair of quotes
// taken off and its escapes decoded, as strip_sql_or_json_quotes does), read
// by int_literal_parse.
IntLiteralKind int_literal_read(const char* text, IntLiteral* out);

// x against the number's value: -1, 0 or 1.
int int_literal_compare(int64_t x, const IntLiteral& v);

// Two numbers' values: -1, 0 or 1. Two values strictly between the same two
// integers compare equal (an integer column holds neither).
int int_literal_order(const IntLiteral& a, const IntLiteral& b);

// "x op v", for every 64-bit integer x, as a condition on an integer:
// SOME with *op_out ("=", "!=", "<", "<=", ">" or ">=") and *n_out, so that
// x op v holds exactly when x *op_out *n_out does; ALWAYS or NEVER when it
// holds for every x or for none. op is "=", "!=", "<>", "<", "<=", ">" or
// ">="; any other op never holds.
enum IntCondition : int { INT_COND_NEVER, INT_COND_ALWAYS, INT_COND_SOME };
IntCondition int_literal_condition(const char* op, const IntLiteral& v, const char** op_out,
                                   int64_t* n_out);

// 0 when an integer-typed column (column_type_info(type).integer) may be
// compared with text (a number, or the null token), and for every other
// type; -1 with "value '<text>' for <type> column '<column>' is not a
// number" otherwise.
int int_literal_check(int32_t type, const char* column, const char* text, char* err, size_t errlen);
