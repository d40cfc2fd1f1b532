/*
 * Pulls one top-level member out of a JSON reply and, for the other direction, writes text as a
 * JSON string literal. A body passes two gates before its member is looked up: a plain scan that
 * measures nesting, then the property-tree parser, whose exceptions are turned into a result code
 * and an error text. The scan has to come first, because the parser's recursion follows the
 * nesting of the input.
 */
#include "backend/CallerIDReply.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <locale>
#include <sstream>

namespace {

// The deepest nesting of arrays and objects, outside strings.
size_t JsonDepth(const char* text, size_t length)
{
    // Brackets inside strings do not count, and a backslash skips the character after it so that
    // an escaped quote does not end the string. For {"a":[1,{"b":"]"}]} the result is 3. Surplus
    // closing brackets leave the depth at 0 instead of wrapping the unsigned counter; rejecting
    // such text is left to the parser.
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest)
                deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

CallerIDReplyMember ReadCallerIDReplyMember(const char* body, size_t length, const char* member, std::string* value,
                                            std::string* error)
{
    if (!body || !member) {
        if (error)
            *error = "no reply";
        return CallerIDReplyMember::NotJson;
    }
    if (JsonDepth(body, length) > kCallerIDReplyMaxDepth) {
        if (error)
            *error = "nested too deeply";
        return CallerIDReplyMember::NotJson;
    }
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(std::string(body, length));
        in.imbue(std::locale::classic());
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        if (error) {
            char where[32];
            std::snprintf(where, sizeof where, "line %lu: ", e.line());
            *error = where + e.message();
        }
        return CallerIDReplyMember::NotJson;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return CallerIDReplyMember::NotJson;
    }
    // Only direct children are searched, and a dot in the name is not taken as a path. A member
    // that is an object or array is Found with empty text, since its content sits in child nodes.
    const auto found = tree.find(member);
    if (found == tree.not_found())
        return CallerIDReplyMember::Missing;
    if (value)
        *value = found->second.data();
    return CallerIDReplyMember::Found;
}

std::string CallerIDJsonString(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
        // characters; they are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
