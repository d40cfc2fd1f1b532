/*
 * Builds the XML report in memory from the platform's answers, reducing each text to characters
 * XML can carry before it becomes a node. Each node is linked to its parent, which then owns it,
 * so deleting the document frees the whole tree.
 */
#include "backend/SystemConfig.h"

#include <wx/utils.h>

#include <tinyxml.h>

#include <memory>
#include <string>

namespace {

// The text as UTF-8 without the characters XML 1.0 does not allow.
std::string XmlSafeUtf8(const wxString& text)
{
    wxString kept;
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        // Tab, line feed and carriage return are the only control characters below 0x20 that stay.
        // 0x7F is dropped as well, although XML 1.0 permits it.
        if (v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF && v != 0x7F) ||
            (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF))
            kept += c;
    }
    return kept.ToStdString(wxConvUTF8);
}

TiXmlElement* TextElement(const char* name, const wxString& text)
{
    TiXmlElement* element = new TiXmlElement(name);
    const std::string utf8 = XmlSafeUtf8(text);
    // An empty text leaves the element without a child, so the element itself still appears in the
    // report.
    if (!utf8.empty())
        element->LinkEndChild(new TiXmlText(utf8));
    return element;
}

} // namespace

SystemConfig::SystemConfig() = default;

SystemConfig::~SystemConfig() = default;

TiXmlDocument* SystemConfig::GetConfigInfoXML()
{
    unsigned int count = 0;
    wxString** names = GetCommunicationClientNames(&count);
    TiXmlDocument* document = BuildConfigInfoXML(wxGetOsDescription(), GetBtStackType(), names, names ? count : 0);
    // The names are freed only after the document holds its own copies.
    if (names) {
        for (unsigned int i = 0; i < count; ++i)
            delete names[i];
        delete[] names;
    }
    return document;
}

TiXmlDocument* SystemConfig::BuildConfigInfoXML(const wxString& osDescription, const wxString& btStack,
                                                const wxString* const* clients, unsigned int count)
{
    std::unique_ptr<TiXmlDocument> document(new TiXmlDocument);
    TiXmlElement* root = new TiXmlElement("SystemConfig");
    document->LinkEndChild(root);
    root->LinkEndChild(TextElement("OS", osDescription));
    root->LinkEndChild(TextElement("BluetoothStack", btStack));
    TiXmlElement* list = new TiXmlElement("CommunicationClients");
    root->LinkEndChild(list);
    // A null array gives an empty list, and null entries are skipped.
    for (unsigned int i = 0; clients && i < count; ++i)
        if (clients[i])
            list->LinkEndChild(TextElement("CommunicationClient", *clients[i]));
    return document.release();
}
