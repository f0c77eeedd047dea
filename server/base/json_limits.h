// The limits of the JSON texts the server takes in and stores, shared by the
// request check (json_check.h), the loaders of stored rows (json_text.h:
// json_text_is_object) and the frame reader that hands requests over.
#pragma once

#include <cstddef>

// The deepest nesting of a stored row text, its own object being level 1:
// a segment's loader refuses a row nested deeper.
constexpr int kJsonMaxDepth = 64;
// A request may nest one level more, so that the rows it carries (a member
// of the request object, or deeper) stay within kJsonMaxDepth.
constexpr int kJsonRequestMaxDepth = kJsonMaxDepth + 1;

// Bytes the request check's parser reads past a text's end when the caller
// can give them (json_request_check's room): the text is then read where it
// is, not copied.
constexpr size_t kJsonReadPadding = 64;
