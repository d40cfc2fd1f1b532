// Frames of the VCI command protocol that drives a headset over a serial
// port: command frames from the host, response and event frames from the
// headset. Plain records with C-style functions; blocks are allocated and
// freed with CVUtils_alloc and CVUtils_free.
//
// Command frame: A0, command type, client tag (high, low), 0, payload length
// in words ((bytes + 1) / 2), payload. An odd payload is not padded inside the
// frame; a frame of odd length is followed by one zero byte on the wire.
//
// Response frame: client tag (high, low), response type (the command type,
// or 10 for an event), return code (0: success), 0, length in words of what
// follows byte 5; events carry their message id (low byte first) in bytes 6
// and 7 before the payload. Payload words travel low byte first; a decoded
// response holds them as big-endian words, as the host keeps PS-key values.
#ifndef VCIFRAMES_H
#define VCIFRAMES_H

#include <stddef.h>
#include <stdint.h>

// Command types.
enum {
    e_vciCmd_GetVersion = 1,
    e_vciCmd_ReadPSKey = 2,
    e_vciCmd_WritePSKey = 3,
    e_vciCmd_PostMessage = 5,
    e_vciCmd_CancelMessage = 6,
    e_vciCmd_RegisterNotification = 7,
    e_vciCmd_CancelNotification = 8,
    e_vciCmd_Reset = 12,
    e_vciCmd_ReadInternalData = 13,
    e_vciCmd_ChangeFriendlyName = 16,
    e_vciCmd_ConfigureLED = 17,
};
// Response type of an event frame.
enum { e_vciResponse_Event = 10 };
// Return code of a write the headset can take only after a power cycle.
enum { e_vciReturn_NeedsPowerCycle = 9 };

// The longest response or event frame: 6 header bytes and 255 words.
constexpr unsigned kVciMaxResponseFrameBytes = 6 + 2 * 255;

struct VciCommand {
    int commandType;
    uint16_t clientTag;
    unsigned char* payload; // owned, CVUtils_alloc
    unsigned payloadLength;
};

struct VciResponse {
    uint16_t clientTag;
    int returnCode;
    int responseType;
    uint8_t byte4;
    uint16_t eventMessageId; // 0 for anything but an event
    unsigned payloadLength;
    unsigned char* payload; // owned, CVUtils_alloc; big-endian words
};

// Takes ownership of the payload (freed here when the record cannot be
// made). Null for a payload longer than a frame can count (255 words).
VciCommand* VciCommand_new(int commandType, uint16_t clientTag, unsigned char* payload, unsigned payloadLength);
void VciCommand_delete(VciCommand* command);
uint16_t VciCommand_GetClientTag(const VciCommand* command);
int VciCommand_GetCommandType(const VciCommand* command);
// A new frame (CVUtils_free) and its length, without the pad byte that
// follows an odd frame on the wire; null for a null command.
unsigned char* VciCommand_GetBytes(const VciCommand* command, unsigned* length);
const char* VciCommand_GetLogString(const VciCommand* command);
const char* VciCommand_eCommandType_GetLogString(int commandType);

// Null when the bytes do not start with a complete frame.
VciResponse* VciResponse_new(const unsigned char* bytes, unsigned length);
void VciResponse_delete(VciResponse* response);
// Whether the bytes start with a whole frame: byte 4 zero, an event with at
// least its message id, and every counted word present.
bool VciResponse_IsComplete(const unsigned char* bytes, unsigned length);
// Whether the bytes can start a frame the host is waiting for: a response
// to the outstanding command (its tag and type), or an event of one of the
// registrations. A frame that could never complete (byte 4 not zero, an
// event too short for its message id) is not synchronised, so it is dropped
// rather than waited for. Fewer than 3 bytes count as synchronised.
bool VciResponse_IsSynchronized(const unsigned char* bytes, unsigned length, const VciCommand* pendingCommand,
                                const uint16_t* registrationTags, unsigned registrationCount);
bool VciResponse_IsEvent(const VciResponse* response);
bool VciResponse_IsOK(const VciResponse* response);
// 255 for a null response.
int VciResponse_GetReturnCode(const VciResponse* response);
uint16_t VciResponse_GetClientTag(const VciResponse* response);
int VciResponse_GetResponseType(const VciResponse* response);
uint16_t VciResponse_GetEventMessageID(const VciResponse* response);
// Length of the whole frame: the payload and 6 bytes, 8 for an event.
unsigned VciResponse_GetNumBytes(const VciResponse* response);
unsigned VciResponse_GetNumPayloadBytes(const VciResponse* response);
// A new copy (CVUtils_free), null when there is no payload.
unsigned char* VciResponse_GetPayloadBytes(const VciResponse* response);
const char* VciResponse_GetLogString(const VciResponse* response);

#endif
