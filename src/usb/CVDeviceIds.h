/* Logical PS keys and headset event ids.
 *
 * Device code names a PS key by a logical key; each device family maps it to
 * the address and size its firmware uses. The base table here serves code
 * that has no family configuration at hand (product-id resolution of a device
 * in HCI mode). Headset events map to the 16-bit message ids of the serial
 * command interface. Every function is a pure lookup; the context argument is
 * ignored. */
#ifndef CVDEVICEIDS_H
#define CVDEVICEIDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CVDevice_ePsKey {
    e_psKey_FriendlyName = 0,
    e_psKey_BTAddress = 1,
    e_psKey_VoicePromptFlags = 2,
    e_psKey_Key225C = 3,
    e_psKey_PreferredA2DPDevice = 4,
    e_psKey_MotionAudioFlags = 5,
    e_psKey_HardwareVersion = 6,
    e_psKey_PromptVolume = 7,
    e_psKey_MSPVersion = 8,
    e_psKey_Key2276 = 9,
    e_psKey_UserKeysBase = 10,
    e_psKey_DonglePincodes = 11,
    e_psKey_DongleAGList = 12,
    e_psKey_FirmwareVersion = 13,
    e_psKey_FeatureFlags = 14,
    e_psKey_Key029A = 15,
    e_psKey_BLELinkKey = 16,
    e_psKey_SPPMode = 17,
    e_psKey_UsageCounters = 18,
    e_psKey_UsageCountersFirstWord = 19,
    e_psKey_UsageTimers = 20,
    e_psKey_Unused21 = 21,
    e_psKey_FailureRecord1 = 22,
    e_psKey_FailureRecord2 = 23,
    e_psKey_PairedDeviceAttributes = 24,
    e_psKey_ButtonDialLinkFlags = 25,
    e_psKey_StoredNumber = 26,
    e_psKey_ManufacturingSerial = 27,
    e_psKey_ConnectionHistoryCopy = 28,
    e_psKey_ConnectionHistory = 29,
    e_psKey_PairedDevice0 = 30, /* 30 to 37: paired devices 0 to 7 */
    e_psKey_PairedDevice7 = 37,
    e_psKey_PartitionPriorities = 38,
    e_psKey_ADK2ConnectionHistory = 39,
    e_psKey_ADK2PairedDevice0 = 40, /* 40 to 47: ADK2 paired devices 0 to 7 */
    e_psKey_ADK2PairedDevice7 = 47,
    e_psKey_Count = 48
} CVDevice_ePsKey;

typedef enum CVDevice_eHSEvent {
    e_hsEvent_First = 0,
    e_hsEvent_PowerCycle = 2,
    e_hsEvent_AnswerCall = 6,
    e_hsEvent_RejectCall = 7,
    e_hsEvent_HangUpCall = 8,
    e_hsEvent_MuteOutput = 40,
    e_hsEvent_UnmuteOutput = 41,
    e_hsEvent_NoiseShieldOn = 110,
    e_hsEvent_NoiseShieldOff = 111,
    e_hsEvent_EstablishConnection = 116,
    e_hsEvent_DialNumber = 118,
    e_hsEvent_DialNumberFlagged = 119,
    e_hsEvent_LastHeadset = 119,
    e_hsEvent_FirstHFP = 120, /* 120 to 194: hands-free events */
    e_hsEvent_Last = 194
} CVDevice_eHSEvent;

/* 1 and the base table's address and size (each out-pointer only when not
 * null) for a key in the base table; 0 and nothing stored otherwise. */
int CVDevice_GetPsKeyInfo(void *context, CVDevice_ePsKey key, unsigned int *address, unsigned int *size);
const char *CVDevice_GetPsKeyLogString(CVDevice_ePsKey key);

int CVDevice_GetHSEventID(void *context, CVDevice_eHSEvent event, uint16_t *id);
int CVDevice_GetHSEventFromID(void *context, uint16_t id, CVDevice_eHSEvent *event);
int CVDevice_IsHSEventHFPEvent(CVDevice_eHSEvent event);
const char *CVDevice_GetHSEventLogString(CVDevice_eHSEvent event);

#ifdef __cplusplus
}
#endif

#endif
