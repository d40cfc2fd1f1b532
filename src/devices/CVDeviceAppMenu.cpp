// The dial application menu of the app-menu firmware, kept in logical key
// 26 (100 bytes): four clips (menu entered, left, item selected, skipped),
// then the items back to back from byte 4, the start item first. An item is
// action, clip, and two targets as offset / 2 (0 leaves the menu); a
// speed-dial item carries its number after that, one decimal digit per
// nibble, high nibble first, the nibbles after the last digit 0xB.
#include "devices/CVDevice.h"

#include "base/CVUtils.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMenuBytes = 100;
constexpr unsigned kItemsStart = 4;
// The walk never starts an item at or beyond this offset.
constexpr unsigned kLastItemOffset = 96;
constexpr unsigned kMaxOtherItems = 22;

enum Action { e_playOnly = 0, e_isSelectable = 1, e_voiceDial = 2, e_speedDial = 3 };

const char* actionName(unsigned code)
{
    switch (code) {
    case e_playOnly: return "playOnly";
    case e_isSelectable: return "isSelectable";
    case e_voiceDial: return "voiceDial";
    case e_speedDial: return "speedDial";
    default: return nullptr;
    }
}

int actionCode(const char* name)
{
    for (unsigned code = e_playOnly; code <= e_speedDial; ++code)
        if (name && strcmp(name, actionName(code)) == 0)
            return static_cast<int>(code);
    return -1;
}

// A plain decimal number from 0 to `max`; no sign, blanks or other text.
bool parseUInt(const char* text, unsigned max, unsigned* value)
{
    unsigned long v = 0;
    if (!CVUtils_ParseDecimal(text, max, &v))
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// Digit words of a speed-dial item with n digits (at least one nibble 0xB
// follows the last digit).
unsigned digitWords(size_t digits) { return static_cast<unsigned>((digits + 1 + 3) / 4); }

struct MenuItem {
    explicit MenuItem(const TiXmlElement* e) : element(e) {}
    const TiXmlElement* element;
    std::string number; // speed dial: the digits to store
    unsigned offset = 0;
    unsigned length = 4;
};

} // namespace

bool CVDevice::IsValidPhoneNumberFormat(const wxString& number)
{
    return CSRConfig::CleanUpPhoneNumber(number, nullptr);
}

wxString CVDevice::CleanNumber(const wxString& number)
{
    wxString* cleaned = nullptr;
    CSRConfig::CleanUpPhoneNumber(number, &cleaned);
    std::unique_ptr<wxString> owned(cleaned);
    return owned ? *owned : wxString();
}

TiXmlElement* CVDevice::GetApplicationMenu(const wxString& hardwareVersion)
{
    if (!HasSerialFlash(hardwareVersion))
        return nullptr;
    unsigned len = 0;
    std::unique_ptr<uint8_t[]> key(ReadPSKeyBytes(e_psKey_StoredNumber, &len));
    if (!key || len < 8 || len > kMenuBytes)
        return nullptr;

    std::unique_ptr<TiXmlElement> menu(new TiXmlElement("applicationMenu"));
    menu->SetAttribute("menuEnteredClip", key[0]);
    menu->SetAttribute("menuExitedClip", key[1]);
    menu->SetAttribute("itemSelectedClip", key[2]);
    menu->SetAttribute("itemSkippedClip", key[3]);
    menu->SetAttribute("startMenuItemName", "start");
    menu->SetAttribute("exitMenuItemName", "0");

    // Items are listed as far as the furthest target of those read so far
    // reaches; bytes beyond the key are never read.
    unsigned offset = 0, furthest = 0;
    while (furthest >= offset && offset < kLastItemOffset) {
        const unsigned at = kItemsStart + offset;
        if (at + 4 > len)
            break;
        const unsigned code = key[at], clip = key[at + 1];
        const unsigned first = 2u * key[at + 2], second = 2u * key[at + 3];
        unsigned length = 4;
        std::string digits;
        if (code == e_speedDial) {
            bool ended = false, fits = true;
            unsigned words = 0;
            while (!ended) {
                const unsigned w = at + 4 + 2 * words;
                if (w + 2 > len) {
                    fits = false;
                    break;
                }
                ++words;
                const unsigned value = static_cast<unsigned>(key[w] << 8 | key[w + 1]);
                for (int shift = 12; shift >= 0 && !ended; shift -= 4) {
                    const unsigned nibble = (value >> shift) & 0xF;
                    if (nibble > 9)
                        ended = true;
                    else
                        digits += static_cast<char>('0' + nibble);
                }
            }
            if (!fits)
                break;
            length = 4 + 2 * words;
        }
        furthest = std::max({furthest, first, second});

        TiXmlElement item("menuItem");
        item.SetAttribute("name", offset == 0 ? std::string("start") : std::to_string(offset));
        item.SetAttribute("clip", static_cast<int>(clip));
        if (const char* name = actionName(code))
            item.SetAttribute("action", name);
        else
            item.SetAttribute("action", "UNKNOWN");
        switch (code) {
        case e_playOnly:
            item.SetAttribute("goto", static_cast<int>(second));
            break;
        case e_isSelectable:
            item.SetAttribute("onSelectedGoto", static_cast<int>(first));
            item.SetAttribute("onSkippedGoto", static_cast<int>(second));
            break;
        case e_voiceDial:
            break;
        case e_speedDial:
            item.SetAttribute("phoneNumber", digits);
            break;
        default:
            item.SetAttribute("actionCode", static_cast<int>(code));
            break;
        }
        menu->InsertEndChild(item);
        offset += length;
    }
    return menu.release();
}

bool CVDevice::SetApplicationMenu(const wxString& hardwareVersion, const TiXmlElement* menu, unsigned int maxClip)
{
    const unsigned largestClip = std::min(maxClip, 255u);
    if (!HasSerialFlash(hardwareVersion))
        return false;
    if (!menu) {
        const uint8_t none = 0;
        return WritePSKeyBytes(e_psKey_StoredNumber, &none, 0);
    }

    unsigned clips[4];
    const char* const clipNames[4] = {"menuEnteredClip", "menuExitedClip", "itemSelectedClip", "itemSkippedClip"};
    for (unsigned i = 0; i < 4; ++i)
        if (!parseUInt(menu->Attribute(clipNames[i]), largestClip, &clips[i]))
            return false;
    const char* startName = menu->Attribute("startMenuItemName");
    const char* exitName = menu->Attribute("exitMenuItemName");
    if (!startName || !exitName)
        return false;

    // The start item first, the others in document order. Every item needs
    // a name and an action.
    std::vector<MenuItem> items(1, MenuItem(nullptr));
    for (const TiXmlElement* e = menu->FirstChildElement("menuItem"); e; e = e->NextSiblingElement("menuItem")) {
        const char* name = e->Attribute("name");
        if (!name || !e->Attribute("action"))
            return false;
        if (strcmp(name, startName) == 0) {
            if (items[0].element)
                return false;
            items[0].element = e;
        } else {
            items.push_back(MenuItem(e));
        }
    }
    if (!items[0].element || items.size() - 1 > kMaxOtherItems)
        return false;

    unsigned offset = 0;
    for (MenuItem& item : items) {
        item.offset = offset;
        if (strcmp(item.element->Attribute("action"), "speedDial") == 0) {
            const char* number = item.element->Attribute("phoneNumber");
            if (!number)
                return false;
            const wxString text = wxString::FromUTF8(number);
            const std::string cleaned = CleanNumber(text).ToStdString();
            // "+", "*" and "#" have no digit in the menu's number form: such
            // a number would be stored as a different one.
            if (!IsValidPhoneNumberFormat(text) || cleaned.empty() ||
                cleaned.find_first_not_of("0123456789") != std::string::npos)
                return false;
            item.number = cleaned;
            item.length = 4 + 2 * digitWords(cleaned.size());
        }
        offset += item.length;
    }
    if (kItemsStart + offset > kMenuBytes)
        return false;

    // Where a target name leads: 0 for the exit, else the offset of the
    // first item (never the start item) of that name.
    auto resolve = [&](const TiXmlElement* e, const char* attribute, unsigned* target) {
        const char* name = e->Attribute(attribute);
        if (!name)
            return false;
        if (strcmp(name, exitName) == 0) {
            *target = 0;
            return true;
        }
        for (size_t i = 1; i < items.size(); ++i)
            if (strcmp(items[i].element->Attribute("name"), name) == 0) {
                *target = items[i].offset;
                return true;
            }
        return false;
    };

    std::vector<uint8_t> bytes(kMenuBytes, 0);
    for (unsigned i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(clips[i]);
    for (const MenuItem& item : items) {
        const TiXmlElement* e = item.element;
        unsigned clip = 0, first = 0, second = 0;
        if (!parseUInt(e->Attribute("clip"), largestClip, &clip))
            return false;
        const int code = actionCode(e->Attribute("action"));
        if (code == e_playOnly) {
            if (!resolve(e, "goto", &first))
                return false;
            second = first;
        } else if (code == e_isSelectable) {
            if (!resolve(e, "onSelectedGoto", &first) || !resolve(e, "onSkippedGoto", &second))
                return false;
        } else if (code != e_voiceDial && code != e_speedDial) {
            return false;
        }
        uint8_t* at = &bytes[kItemsStart + item.offset];
        at[0] = static_cast<uint8_t>(code);
        at[1] = static_cast<uint8_t>(clip);
        at[2] = static_cast<uint8_t>(first / 2);
        at[3] = static_cast<uint8_t>(second / 2);
        if (code == e_speedDial) {
            memset(at + 4, 0xBB, 2 * digitWords(item.number.size()));
            for (size_t i = 0; i < item.number.size(); ++i) {
                const uint8_t digit = static_cast<uint8_t>(item.number[i] - '0');
                uint8_t& b = at[4 + i / 2];
                b = i % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | digit << 4) : static_cast<uint8_t>((b & 0xF0) | digit);
            }
        }
    }
    return WritePSKeyBytes(e_psKey_StoredNumber, bytes.data(), kMenuBytes);
}
