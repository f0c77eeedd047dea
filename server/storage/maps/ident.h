// Identifiers.
//
// Every name a client writes passes through canonicalize_ident and
// copy_ident_checked before it is used.  Names that come from the server's own
// files (catalogs, databases.meta, WAL replay) and the system bootstrap use
// copy_ident_stored, which applies only the length rules, so that data written
// by earlier versions keeps loading.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KYREL_IDENT_SIZE = 64;      // identifier buffers, terminator included
constexpr size_t KYREL_IDENT_RAW_MAX = 511;  // longest raw identifier text accepted

// Trims (trailing blanks and semicolons, leading blanks), then removes one pair
// of enclosing quotes (both " or both ') and trims again.  Case is kept.
void canonicalize_ident(char* text);

// What a name names. Names of databases, tables, columns and indexes become
// directory and file names and lines of the metadata files, so
// ident_check_client_name holds them to its rules; the others (users, roles,
// procedures, their parameters and variables) are not restricted.
enum class IdentKind : uint8_t { Other, Database, Table, Column, Index };

// A name's label: the words its messages call it by ("invalid table name"),
// and its kind, which alone chooses the rules.
struct IdentLabel {
    const char* text;  // nullptr or "": "identifier"
    IdentKind kind;
};
inline constexpr IdentLabel IDENT_IDENTIFIER{"identifier", IdentKind::Other};
inline constexpr IdentLabel IDENT_DATABASE_NAME{"database name", IdentKind::Database};
inline constexpr IdentLabel IDENT_TABLE_NAME{"table name", IdentKind::Table};
inline constexpr IdentLabel IDENT_COLUMN_NAME{"column name", IdentKind::Column};
inline constexpr IdentLabel IDENT_OLD_COLUMN_NAME{"old column name", IdentKind::Column};
inline constexpr IdentLabel IDENT_NEW_COLUMN_NAME{"new column name", IdentKind::Column};
inline constexpr IdentLabel IDENT_INDEX_COLUMN{"index column", IdentKind::Column};
inline constexpr IdentLabel IDENT_GROUP_BY_COLUMN{"GROUP BY column", IdentKind::Column};
inline constexpr IdentLabel IDENT_INDEX_NAME{"index name", IdentKind::Index};
inline constexpr IdentLabel IDENT_USERNAME{"username", IdentKind::Other};
inline constexpr IdentLabel IDENT_ROLE{"role", IdentKind::Other};
inline constexpr IdentLabel IDENT_PROCEDURE_NAME{"procedure name", IdentKind::Other};
inline constexpr IdentLabel IDENT_PARAMETER_NAME{"parameter name", IdentKind::Other};
inline constexpr IdentLabel IDENT_VARIABLE_NAME{"variable name", IdentKind::Other};

// Canonicalises a copy of source into dest.  Messages, with the label's
// words: "internal identifier error", "missing %s", "%s too long",
// "invalid %s".  For client names the label's kind also selects the name
// rules of ident_check_client_name.  Returns 0 or -1.
int copy_ident_checked(char* dest, size_t capacity, const char* source, IdentLabel label, char* err,
                       size_t errlen);

// Same as copy_ident_checked without the client name rules: for names read
// back from the server's own files and for the system bootstrap.
int copy_ident_stored(char* dest, size_t capacity, const char* source, IdentLabel label, char* err,
                      size_t errlen);

// Rules for a canonical name a client supplies, chosen by the label's kind:
//  - names of a database, table, column or index refuse any byte <= 0x20
//    or 0x7F, / \ " ' ` @, and the names "." and "..";
//  - a database name must not contain "__" nor end in "_";
//  - a table name must not contain "__" (it would reach another database's
//    table through the internal name).
// Other kinds (users, procedures, plain "identifier") are not restricted.
// Returns 0, or -1 with "invalid %s".
int ident_check_client_name(const char* canonical, IdentLabel label, char* err, size_t errlen);
