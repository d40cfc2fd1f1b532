/*
 * Translates logical PS keys and headset events into the numbers a device uses, from constants
 * alone and without any shared state. Keys are looked up in a table by index. Events are computed:
 * two runs of consecutive ids, one for headset and one for hands-free events, are reached by
 * adding a base, and the reverse lookup subtracts it again.
 */
#include "usb/CVDeviceIds.h"

namespace {

struct PsKeyEntry {
    unsigned int address;
    unsigned int size;  // 0: not in the base table
};

// Indexed by logical key. Keys 18 to 23 and 39 to 47 exist only in the ADK2
// family's own table.
const PsKeyEntry kBaseTable[e_psKey_Count] = {
    {0x0108, 40}, {0x0001, 8},  {0x225B, 2},  {0x225C, 4},  {0x225E, 8},  {0x2260, 2},
    {0x226C, 8},  {0x226E, 2},  {0x2273, 6},  {0x2276, 4},  {0x028A, 18}, {0x028B, 64},
    {0x0291, 64}, {0x0292, 12}, {0x0299, 12}, {0x029A, 64}, {0x029C, 16}, {0x02A8, 2},
    {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},
    {0x02AB, 16}, {0x02AC, 2},  {0x02AD, 22}, {0x02AE, 20}, {0x02AF, 4},  {0x02B3, 4},
    {0x02B4, 86}, {0x02B5, 86}, {0x02B6, 86}, {0x02B7, 86}, {0x02B8, 86}, {0x02B9, 86},
    {0x02BA, 86}, {0x02BB, 86}, {0x25E6, 18}, {0, 0},       {0, 0},       {0, 0},
    {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},
};

const unsigned int kHeadsetIdBase = 0x6000;
const unsigned int kHFPIdBase = 0x6E00;

}  // namespace

int CVDevice_GetPsKeyInfo(void *, CVDevice_ePsKey key, unsigned int *address, unsigned int *size)
{
    int index = static_cast<int>(key);
    // The order matters: the index must be known to lie in the table before the size is read. A
    // size of 0 marks a key the table lacks, such as 18.
    if (index < 0 || index >= e_psKey_Count || kBaseTable[index].size == 0)
        return 0;
    if (address)
        *address = kBaseTable[index].address;
    if (size)
        *size = kBaseTable[index].size;
    return 1;
}

const char *CVDevice_GetPsKeyLogString(CVDevice_ePsKey)
{
    return "unknown";
}

int CVDevice_GetHSEventID(void *, CVDevice_eHSEvent event, uint16_t *id)
{
    int value = static_cast<int>(event);
    if (value < e_hsEvent_First || value > e_hsEvent_Last)
        return 0;
    // Headset event 6 becomes 0x6006. Hands-free events count from their own first one, so 120
    // becomes 0x6E00 and 194 becomes 0x6E4A.
    if (id)
        *id = static_cast<uint16_t>(value <= e_hsEvent_LastHeadset ? kHeadsetIdBase + value
                                                                   : kHFPIdBase + (value - e_hsEvent_FirstHFP));
    return 1;
}

int CVDevice_GetHSEventFromID(void *, uint16_t id, CVDevice_eHSEvent *event)
{
    int value;
    // Must stay the inverse of CVDevice_GetHSEventID. The headset run ends at 0x6077, and ids
    // between it and 0x6E00 belong to no event; 0x6E01 gives 1 + 120 = 121.
    if (id >= kHeadsetIdBase && id <= kHeadsetIdBase + e_hsEvent_LastHeadset)
        value = id - kHeadsetIdBase;
    else if (id >= kHFPIdBase && id <= kHFPIdBase + (e_hsEvent_Last - e_hsEvent_FirstHFP))
        value = id - kHFPIdBase + e_hsEvent_FirstHFP;
    else
        return 0;
    if (event)
        *event = static_cast<CVDevice_eHSEvent>(value);
    return 1;
}

int CVDevice_IsHSEventHFPEvent(CVDevice_eHSEvent event)
{
    return static_cast<int>(event) > e_hsEvent_LastHeadset ? 1 : 0;
}

const char *CVDevice_GetHSEventLogString(CVDevice_eHSEvent)
{
    return "unknown";
}
