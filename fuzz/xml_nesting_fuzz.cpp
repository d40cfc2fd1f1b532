// The nesting check in front of TinyXML must never count less than TinyXML
// then nests: after a parse, successful or not, the elements TinyXML built
// are never deeper than the check said.
#include "base/XmlParse.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

static size_t TreeDepth(const TiXmlNode* node)
{
    size_t deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, TreeDepth(child));
    return deepest + (node->ToElement() ? 1 : 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t depth = XmlNestingDepth(text, size);
    std::unique_ptr<TiXmlDocument> checked(XmlParseDocument(text, size));
    if (checked && depth > kXmlMaxNestingDepth)
        std::abort();
    if (depth > kXmlMaxNestingDepth)
        return 0;  // TinyXML alone might overflow the stack here
    for (bool condense : {true, false}) {
        TiXmlBase::SetCondenseWhiteSpace(condense);
        // As XmlParseDocument hands it over: up to the first NUL, then NULs.
        std::string padded(text, std::find(text, text + size, '\0') - text);
        padded.append(4, '\0');
        TiXmlDocument doc;
        doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        if (TreeDepth(&doc) > depth)
            std::abort();
    }
    return 0;
}
