// Parsing XML text from outside the program (packages, settings files,
// backend replies) with TinyXML.
//
// TinyXML parses nested elements recursively, so a document nested deeply
// enough overflows the stack. The text's nesting is measured first, with
// the same rules TinyXML follows for where tags, quoted attribute values,
// comments, CDATA sections and declarations begin and end, and deeper
// documents are refused.
#ifndef XMLPARSE_H
#define XMLPARSE_H

#include <cstddef>

class TiXmlDocument;
class TiXmlElement;

// Far deeper than any document the program reads or writes.
constexpr size_t kXmlMaxNestingDepth = 256;

// The deepest element nesting TinyXML would build from the text: the text
// ends at `length` or at its first NUL, whichever comes first.
size_t XmlNestingDepth(const char* text, size_t length);

// A new document parsed from the text (encoding from its byte-order mark or
// declaration), or null when the text is null, nested deeper than
// kXmlMaxNestingDepth or does not parse.
TiXmlDocument* XmlParseDocument(const char* text, size_t length);

// The text of the first child element of that name: null when there is no
// such child, "" when it is empty.
const char* XmlChildText(const TiXmlElement& parent, const char* name);

#endif
