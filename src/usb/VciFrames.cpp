/*
 * Builds command frames from records and decodes received bytes into response records. On the
 * receiving side, VciResponse_IsSynchronized tells whether the bytes can start an expected frame,
 * VciResponse_IsComplete whether all of it has arrived, and VciResponse_new makes the record,
 * checking completeness itself but not whether the frame was expected. Records own their payloads,
 * and the getters accept null and return a neutral value or, for the return code, 255.
 */
#include "usb/VciFrames.h"

#include "base/CVUtils.h"

#include <cstring>

namespace {

constexpr unsigned char kCommandStart = 0xA0;
constexpr unsigned kHeaderBytes = 6;
constexpr unsigned kEventIdBytes = 2;

// Reads the third byte without a length check, so callers must have made sure of at least 3 bytes.
bool IsEventFrame(const unsigned char* bytes) { return bytes[2] == e_vciResponse_Event; }

} // namespace

// ---------------------------------------------------------------- commands

VciCommand* VciCommand_new(int commandType, uint16_t clientTag, unsigned char* payload, unsigned payloadLength)
{
    // The frame counts words in one byte: 510 payload bytes make 255 words and pass, 511 make 256
    // and are refused. A length without a payload is refused too.
    if ((payloadLength + 1) / 2 > 255 || (payloadLength && !payload)) {
        CVUtils_free(payload);
        return nullptr;
    }
    auto* command = static_cast<VciCommand*>(CVUtils_alloc(sizeof(VciCommand)));
    if (!command) {
        CVUtils_free(payload);
        return nullptr;
    }
    command->commandType = commandType;
    command->clientTag = clientTag;
    // The record keeps a payload pointer only when there are bytes; a block passed with length 0
    // is freed below, since ownership was taken.
    command->payload = payloadLength ? payload : nullptr;
    command->payloadLength = payloadLength;
    if (!payloadLength)
        CVUtils_free(payload);
    return command;
}

void VciCommand_delete(VciCommand* command)
{
    if (!command)
        return;
    CVUtils_free(command->payload);
    CVUtils_free(command);
}

uint16_t VciCommand_GetClientTag(const VciCommand* command) { return command ? command->clientTag : 0; }

int VciCommand_GetCommandType(const VciCommand* command) { return command ? command->commandType : 0; }

unsigned char* VciCommand_GetBytes(const VciCommand* command, unsigned* length)
{
    // Cleared first, so that each failing path reports a length of 0 along with the null frame.
    if (length)
        *length = 0;
    if (!command || !length)
        return nullptr;
    // The total counts real bytes, while byte 5 counts rounded-up words: a payload of 3 bytes
    // gives a 9-byte frame whose byte 5 is 2.
    const unsigned total = kHeaderBytes + command->payloadLength;
    auto* frame = static_cast<unsigned char*>(CVUtils_alloc(total));
    if (!frame)
        return nullptr;
    frame[0] = kCommandStart;
    frame[1] = static_cast<unsigned char>(command->commandType);
    frame[2] = static_cast<unsigned char>(command->clientTag >> 8);
    frame[3] = static_cast<unsigned char>(command->clientTag);
    frame[4] = 0;
    frame[5] = static_cast<unsigned char>((command->payloadLength + 1) / 2);
    // The payload is copied in the order given; the byte swap applied to responses has no
    // counterpart here, so the caller supplies wire order.
    if (command->payloadLength)
        memcpy(frame + kHeaderBytes, command->payload, command->payloadLength);
    *length = total;
    return frame;
}

const char* VciCommand_GetLogString(const VciCommand*) { return nullptr; }

const char* VciCommand_eCommandType_GetLogString(int) { return nullptr; }

// ---------------------------------------------------------------- responses

bool VciResponse_IsComplete(const unsigned char* bytes, unsigned length)
{
    // The length test comes first because the checks after it read bytes 2, 4 and 5.
    if (!bytes || length < kHeaderBytes || bytes[4] != 0)
        return false;
    const unsigned counted = 2u * bytes[5];
    // An event's message id is part of the counted words.
    if (IsEventFrame(bytes) && counted < kEventIdBytes)
        return false;
    // Extra bytes are allowed, as the buffer may already hold the start of the next frame.
    return length >= kHeaderBytes + counted;
}

bool VciResponse_IsSynchronized(const unsigned char* bytes, unsigned length, const VciCommand* pendingCommand,
                                const uint16_t* registrationTags, unsigned registrationCount)
{
    // The tag and type take 3 bytes; with fewer there is nothing to judge yet, so the bytes are
    // kept.
    if (!bytes || length < 3)
        return true;
    // A frame that can never complete is never waited for.
    if (length >= 5 && bytes[4] != 0)
        return false;
    const uint16_t tag = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    if (IsEventFrame(bytes)) {
        // Tested only once byte 5 has arrived; before that, a short event may still turn out to be
        // valid.
        if (length >= kHeaderBytes && 2u * bytes[5] < kEventIdBytes)
            return false;
        // A null tag list matches nothing, so the event is then unwanted.
        for (unsigned i = 0; registrationTags && i < registrationCount; ++i)
            if (registrationTags[i] == tag)
                return true;
        return false;
    }
    // Without an outstanding command no response is expected. A matching tag alone is not enough:
    // the type must be that command's type as well.
    return pendingCommand && pendingCommand->clientTag == tag && pendingCommand->commandType == bytes[2];
}

VciResponse* VciResponse_new(const unsigned char* bytes, unsigned length)
{
    if (!VciResponse_IsComplete(bytes, length))
        return nullptr;
    auto* response = static_cast<VciResponse*>(CVUtils_alloc(sizeof(VciResponse)));
    if (!response)
        return nullptr;
    const bool event = IsEventFrame(bytes);
    // The tag travels high byte first, unlike the event message id below: bytes 12 34 here give
    // 0x1234, while an id sent as 34 12 gives the same value.
    response->clientTag = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    response->responseType = bytes[2];
    response->returnCode = bytes[3];
    response->byte4 = bytes[4];
    response->eventMessageId = event ? static_cast<uint16_t>(bytes[6] | bytes[7] << 8) : 0;
    const unsigned first = kHeaderBytes + (event ? kEventIdBytes : 0);
    // The message id is counted in byte 5 but is not payload. An event with byte 5 equal to 3 has
    // 6 counted bytes, so 6 + 6 - 8 leaves 4 payload bytes.
    response->payloadLength = kHeaderBytes + 2u * bytes[5] - first;
    response->payload = nullptr;
    if (response->payloadLength) {
        response->payload = static_cast<unsigned char*>(CVUtils_alloc(response->payloadLength));
        if (!response->payload) {
            // The record is released here because the caller gets only null and could not free it.
            CVUtils_free(response);
            return nullptr;
        }
        memcpy(response->payload, bytes + first, response->payloadLength);
        // The length is even, being whole words less at most the 2 id bytes, so the swap leaves no
        // odd byte: 34 12 becomes 12 34.
        CVUtils_SwapBytesInPlace(response->payload, response->payloadLength);
    }
    return response;
}

void VciResponse_delete(VciResponse* response)
{
    if (!response)
        return;
    CVUtils_free(response->payload);
    CVUtils_free(response);
}

bool VciResponse_IsEvent(const VciResponse* response)
{
    return response && response->responseType == e_vciResponse_Event;
}

bool VciResponse_IsOK(const VciResponse* response)
{
    // Null counts as not OK, so a missing response and a refused command can be handled alike.
    return response && response->returnCode == 0 && response->byte4 == 0;
}

int VciResponse_GetReturnCode(const VciResponse* response) { return response ? response->returnCode : 255; }

uint16_t VciResponse_GetClientTag(const VciResponse* response) { return response ? response->clientTag : 0; }

int VciResponse_GetResponseType(const VciResponse* response) { return response ? response->responseType : 0; }

uint16_t VciResponse_GetEventMessageID(const VciResponse* response) { return response ? response->eventMessageId : 0; }

unsigned VciResponse_GetNumBytes(const VciResponse* response)
{
    if (!response)
        return 0;
    // Rebuilds the length from the record: 4 payload bytes of an event give 4 + 6 + 2 = 12, the
    // same as 6 plus 3 words in the frame.
    return response->payloadLength + kHeaderBytes + (VciResponse_IsEvent(response) ? kEventIdBytes : 0);
}

unsigned VciResponse_GetNumPayloadBytes(const VciResponse* response) { return response ? response->payloadLength : 0; }

unsigned char* VciResponse_GetPayloadBytes(const VciResponse* response)
{
    if (!response || !response->payloadLength)
        return nullptr;
    // The copy stays valid after the response is deleted. A failed allocation also gives null, so
    // null alone does not prove that the payload was empty; VciResponse_GetNumPayloadBytes tells
    // the two apart.
    auto* copy = static_cast<unsigned char*>(CVUtils_alloc(response->payloadLength));
    if (copy)
        memcpy(copy, response->payload, response->payloadLength);
    return copy;
}

const char* VciResponse_GetLogString(const VciResponse*) { return nullptr; }
