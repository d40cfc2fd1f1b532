// Reading the JSON replies of the caller-ID service: one member of the
// top-level object, as text (a number or boolean reads as its JSON text, so
// true reads as "true"). The body comes from the network: a body that is not
// JSON, or is nested deeper than any reply of the service, is refused
// without throwing and without touching the output.
#ifndef CALLERIDREPLY_H
#define CALLERIDREPLY_H

#include <cstddef>
#include <string>

enum class CallerIDReplyMember { Found, Missing, NotJson };

// Deeper nesting is refused before parsing (the parser recurses per level).
constexpr size_t kCallerIDReplyMaxDepth = 64;

// Looks `member` up at the top level of the JSON text (`length` bytes).
// Found: `value` holds its text. NotJson: `error` (when given) says why.
CallerIDReplyMember ReadCallerIDReplyMember(const char* body, size_t length, const char* member, std::string* value,
                                            std::string* error);

// `text` as a JSON string literal, quotes included.
std::string CallerIDJsonString(const char* text);

#endif
