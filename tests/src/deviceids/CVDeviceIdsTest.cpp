/*
 * Checks the lookups that turn a logical key into an address and byte size, and a headset event
 * into a 16-bit id and back. They return 1 when found and 0 when not, hand results out through
 * pointers, and are called here with a null device.
 */
#include "usb/CVDeviceIds.h"

#include <gtest/gtest.h>

namespace {

TEST(CVDeviceIds, BaseTableLookups)
{
    const struct {
        int key;
        unsigned int address, size;
    } present[] = {{0, 0x0108, 40},  {2, 0x225B, 2},  {10, 0x028A, 18}, {13, 0x0292, 12}, {16, 0x029C, 16},
                   {17, 0x02A8, 2},  {24, 0x02AB, 16}, {29, 0x02B3, 4},  {30, 0x02B4, 86}, {37, 0x02BB, 86},
                   {38, 0x25E6, 18}};
    for (const auto& k : present) {
        unsigned int address = 0, size = 0;
        EXPECT_EQ(CVDevice_GetPsKeyInfo(nullptr, CVDevice_ePsKey(k.key), &address, &size), 1) << k.key;
        EXPECT_EQ(address, k.address) << k.key;
        EXPECT_EQ(size, k.size) << k.key;
    }
    // The odd starting values show that a failed lookup leaves both outputs as they were.
    for (int key : {18, 21, 23, 39, 47, 48}) {
        unsigned int address = 0xAAAA, size = 0xBBBB;
        EXPECT_EQ(CVDevice_GetPsKeyInfo(nullptr, CVDevice_ePsKey(key), &address, &size), 0) << key;
        EXPECT_EQ(address, 0xAAAAu);
        EXPECT_EQ(size, 0xBBBBu);
    }
    unsigned int size = 0;
    // A caller may pass null for an output it does not want and still get the other.
    EXPECT_EQ(CVDevice_GetPsKeyInfo(nullptr, e_psKey_HardwareVersion, nullptr, &size), 1);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(CVDevice_GetPsKeyLogString(e_psKey_FriendlyName), "unknown");
}

TEST(CVDeviceIds, HeadsetEventIds)
{
    // Events fall into two runs: 0 to 119 map to 0x6000 plus the event, and 120 to 194 to 0x6E00
    // plus the event less 120, so 194 gives 0x6E4A.
    const struct {
        int event;
        uint16_t id;
    } mapped[] = {{0, 0x6000}, {119, 0x6077}, {120, 0x6E00}, {194, 0x6E4A}};
    for (const auto& m : mapped) {
        uint16_t id = 0;
        EXPECT_EQ(CVDevice_GetHSEventID(nullptr, CVDevice_eHSEvent(m.event), &id), 1) << m.event;
        EXPECT_EQ(id, m.id) << m.event;
        CVDevice_eHSEvent back = e_hsEvent_First;
        EXPECT_EQ(CVDevice_GetHSEventFromID(nullptr, m.id, &back), 1) << m.id;
        EXPECT_EQ(back, m.event);
    }
    uint16_t id = 0x1234;
    EXPECT_EQ(CVDevice_GetHSEventID(nullptr, CVDevice_eHSEvent(195), &id), 0);
    EXPECT_EQ(id, 0x1234);
    // The ids just outside both ends of each run.
    for (uint16_t unmapped : {0x5FFF, 0x6078, 0x6DFF, 0x6E4B}) {
        CVDevice_eHSEvent event = e_hsEvent_Last;
        EXPECT_EQ(CVDevice_GetHSEventFromID(nullptr, unmapped, &event), 0) << unmapped;
        EXPECT_EQ(event, e_hsEvent_Last);
    }
    EXPECT_EQ(CVDevice_GetHSEventFromID(nullptr, 0x6E4A, nullptr), 1);
    // The HFP events begin where the second run does.
    EXPECT_EQ(CVDevice_IsHSEventHFPEvent(CVDevice_eHSEvent(119)), 0);
    EXPECT_EQ(CVDevice_IsHSEventHFPEvent(CVDevice_eHSEvent(120)), 1);
    EXPECT_STREQ(CVDevice_GetHSEventLogString(e_hsEvent_AnswerCall), "unknown");
}

}  // namespace
