#include "base/XmlParse.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <random>
#include <string>

namespace {

size_t Depth(const std::string& text) { return XmlNestingDepth(text.data(), text.size()); }

// How deep TinyXML itself nested elements: a failed parse keeps the
// elements it had reached, so this is also the recursion depth of a parse
// that stopped with an error.
size_t TreeDepth(const TiXmlNode* node) {
    size_t deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, TreeDepth(child));
    return deepest + (node->ToElement() ? 1 : 0);
}

size_t TinyXmlDepth(const std::string& text) {
    // As XmlParseDocument hands it over: up to the first NUL, then NULs.
    std::string padded = text.substr(0, text.find('\0'));
    padded.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return TreeDepth(&doc);
}

std::string Nested(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

}  // namespace

TEST(XmlNestingDepth, CountsOnlyWhatTinyXmlTakesForElements) {
    const struct {
        const char* text;
        size_t depth;
    } cases[] = {
        {"", 0},
        {"<a/>", 1},
        {"<a><b/><c><d></d></c></a>", 3},
        {"<?xml version=\"1.0\"?><a x='<b><c>' y=\"></a>\"><b/></a>", 2},
        {"<a><!-- <b><c><d> --><![CDATA[<b><c>]]><!DOCTYPE <b>><?pi <b>?></a>", 1},
        {"<a>text <b> more</b></a><c><d></d></c>", 2},
        {"<a x=1><b y=2/></a>", 2},
        {"<a>\0<b><c></c></b></a>", 1},  // the text ends at the NUL
        // White space and byte-order marks between '<' and the name.
        {"\xEF\xBB\xBF<a><\xEF\xBB\xBF\x0b\xEF\xB4\xBB><b/></\xEF\xB4\xBB></a>", 3},
        {"<a>< \tb><c/></b></a>", 2},  // only the byte right after '<' makes an element
    };
    for (const auto& c : cases) {
        std::string text(c.text, std::char_traits<char>::length(c.text));
        EXPECT_EQ(Depth(text), c.depth) << text;
        EXPECT_EQ(TinyXmlDepth(text), c.depth) << text;
    }
}

// In a UTF-8 document TinyXML takes a lead byte and the bytes after it as
// one character, even when one of them is '<' or a quote; the scanner must
// follow it there and in single-byte documents, for every byte value. It
// reads a document both ways when a declaration decides, so it may then
// count more than one reading gives.
TEST(XmlNestingDepth, FollowsTinyXmlOverEveryByteValue) {
    const char* declarations[] = {"", "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>",
                                  "<?xml version='1.0' encoding='ISO-8859-1'?>"};
    const char* templates[] = {
        "<a>%<b><c></c></b></a>",  "<a x='%'><b y=\"'><c>\"></b></a>", "<a><!--%--><b>--></b></a>",
        "<a x=\"%\"><b></b></a>",   "<a>%\"<b x='><c>'></b></a>",     "<a %><b></b></a>",
        "<a><![CDATA[%]]><b></b></a>", "<a x='1'%><b/></a>",
    };
    for (const char* declaration : declarations) {
        for (const char* pattern : templates) {
            for (int byte = 1; byte < 256; ++byte) {
                std::string text = std::string(declaration) + pattern;
                text.replace(text.find('%'), 1, 1, static_cast<char>(byte));
                if (*declaration == '<')
                    EXPECT_GE(Depth(text), TinyXmlDepth(text)) << declaration << pattern << " byte " << byte;
                else
                    EXPECT_EQ(Depth(text), TinyXmlDepth(text)) << declaration << pattern << " byte " << byte;
            }
        }
    }
}

// Random damage to real-looking documents never lets TinyXML nest deeper
// than the scanner said.
TEST(XmlNestingDepth, NeverBelowTinyXmlOnDamagedDocuments) {
    const std::string seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CVSettings version=\"1\"><Apps><App id='3' name=\"a&amp;b\">"
        "<URL bytes=\"12\">file://x/\xC3\xA9.wav</URL><!-- note --></App></Apps><![CDATA[<x>]]></CVSettings>",
        "<m version=\"1\"><device>Ux</device><dfu> fw.dfu </dfu><device-settings>s.xml</device-settings></m>",
        "<?xml version='1.0'?><a><b x=1 y='2'><c/><d>t\xE2\x82\xAC</d></b><!DOCTYPE x><?p q?></a>",
    };
    const char alphabet[] = "<>/='\"!?-[]xa \n\xC3\xE2\xF0\xEF\xBB\xBF&#;";
    std::mt19937 rng(17);
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[rng() % 3];
        int edits = 1 + rng() % 6;
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % (text.size() + 1);
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
                case 0: text.insert(at, 1, c); break;
                case 1: if (at < text.size()) text[at] = c; break;
                default: if (at < text.size()) text.erase(at, 1 + rng() % 4); break;
            }
        }
        if (round % 2) TiXmlBase::SetCondenseWhiteSpace(false);
        ASSERT_GE(Depth(text), TinyXmlDepth(text)) << text;
        TiXmlBase::SetCondenseWhiteSpace(true);
    }
}

TEST(XmlParseDocument, RefusesDeepNestingAndParsesTheRest) {
    std::unique_ptr<TiXmlDocument> ok(XmlParseDocument(Nested(kXmlMaxNestingDepth).data(),
                                                       Nested(kXmlMaxNestingDepth).size()));
    ASSERT_TRUE(ok);
    EXPECT_STREQ(ok->RootElement()->Value(), "a");

    std::string deeper = Nested(kXmlMaxNestingDepth + 1);
    EXPECT_EQ(XmlParseDocument(deeper.data(), deeper.size()), nullptr);

    // Deep enough to overflow the stack if it reached the parser.
    std::string bomb;
    for (int i = 0; i < 2000000; ++i) bomb += "<a>";
    EXPECT_EQ(XmlParseDocument(bomb.data(), bomb.size()), nullptr);

    std::string broken = "<a><b></a>";
    EXPECT_EQ(XmlParseDocument(broken.data(), broken.size()), nullptr);
    EXPECT_EQ(XmlParseDocument(nullptr, 0), nullptr);
    EXPECT_EQ(XmlParseDocument("", 0), nullptr);

    // A UTF-8 lead byte before a NUL does not carry the parser past it.
    std::string hidden("\xEF\xBB\xBF<a>\xD5\0<b><b><b></b></b></b></a>", 33);
    EXPECT_EQ(Depth(hidden), 1u);
    EXPECT_EQ(XmlParseDocument(hidden.data(), hidden.size()), nullptr);

    // Only the given bytes are parsed.
    std::string longer = "<a/>garbage<";
    std::unique_ptr<TiXmlDocument> prefix(XmlParseDocument(longer.data(), 4));
    EXPECT_TRUE(prefix);
}
