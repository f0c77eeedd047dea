// Identifier canonicalisation and checks.
#include "storage/maps/ident.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/err.h"
#include "base/text_util.h"

// Example: `"ab";` is trimmed to `"ab"` (n = 4), the quotes match, two bytes move left and the
// terminator goes at index 2, leaving `ab`. A lone quote (n = 1) is kept; `''` becomes empty.
void canonicalize_ident(char* text) {
    if (!text) return;
    trim_ws(text);
    size_t n = strlen(text);
    if (n >= 2 && (text[0] == '"' || text[0] == '\'') && text[n - 1] == text[0]) {
        // The source and destination overlap, which memmove allows.
        memmove(text, text + 1, n - 2);
        text[n - 2] = '\0';
        trim_ws(text);
    }
}

namespace {

const char* label_or_default(IdentLabel label) {
    return (label.text && *label.text) ? label.text : "identifier";
}

// Shared body of copy_ident_checked / copy_ident_stored.
int copy_ident_impl(char* dest, size_t capacity, const char* source, IdentLabel label, bool client,
                    char* err, size_t errlen) {
    const char* lab = label_or_default(label);
    if (!dest || capacity == 0) {
        set_err(err, errlen, "internal identifier error");
        return -1;
    }
    // Every failure after this point leaves dest as an empty string.
    dest[0] = '\0';
    if (!source) {
        set_errf(err, errlen, "missing %s", lab);
        return -1;
    }
    size_t raw_len = strlen(source);
    // The raw length is checked before the copy because buf holds at most KYREL_IDENT_RAW_MAX
    // bytes plus the terminator.
    if (raw_len > KYREL_IDENT_RAW_MAX) {
        set_errf(err, errlen, "%s too long", lab);
        return -1;
    }
    char buf[KYREL_IDENT_RAW_MAX + 1];
    memcpy(buf, source, raw_len + 1);
    canonicalize_ident(buf);
    size_t n = strlen(buf);
    // A name of only blanks or quotes, such as `''`, is empty once canonicalised.
    if (n == 0) {
        set_errf(err, errlen, "invalid %s", lab);
        return -1;
    }
    // dest needs room for the terminator: with capacity 64, at most 63 bytes fit.
    if (n >= capacity) {
        set_errf(err, errlen, "%s too long", lab);
        return -1;
    }
    // The client rules see the canonical text, and dest is written only after they pass.
    if (client && ident_check_client_name(buf, label, err, errlen) != 0) return -1;
    memcpy(dest, buf, n + 1);
    return 0;
}

}  // namespace

int ident_check_client_name(const char* name, IdentLabel label, char* err, size_t errlen) {
    const char* lab = label_or_default(label);
    const bool is_db = label.kind == IdentKind::Database;
    const bool is_table = label.kind == IdentKind::Table;
    const bool is_path_name = label.kind != IdentKind::Other;
    // Kinds other than Database, Table, Column and Index accept any name, even an empty one.
    if (!is_path_name) return 0;
    bool bad = !name || !*name;
    if (!bad) {
        // These names become directory and file names and whole lines of the
        // metadata files, so anything that could escape a path component or
        // split a line is refused.
        for (const unsigned char* p = (const unsigned char*)name; *p && !bad; ++p) {
            unsigned char c = *p;
            // Bytes are read unsigned, so bytes of 0x80 and above pass; c <= 0x20 covers space and
            // the control bytes.
            if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"' || c == '\'' ||
                c == '`' || c == '@')
                bad = true;
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) bad = true;
    }
    if (!bad && (is_db || is_table) && strstr(name, "__")) bad = true;
    // name is non-empty here, so strlen(name) - 1 indexes its last byte.
    if (!bad && is_db && name[strlen(name) - 1] == '_') bad = true;
    if (bad) {
        set_errf(err, errlen, "invalid %s", lab);
        return -1;
    }
    return 0;
}

int copy_ident_checked(char* dest, size_t capacity, const char* source, IdentLabel label, char* err,
                       size_t errlen) {
    return copy_ident_impl(dest, capacity, source, label, true, err, errlen);
}

int copy_ident_stored(char* dest, size_t capacity, const char* source, IdentLabel label, char* err,
                      size_t errlen) {
    return copy_ident_impl(dest, capacity, source, label, false, err, errlen);
}
