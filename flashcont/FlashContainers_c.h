/* Container store: CRC-16, and the validation and search machines that check
 * the master blob through one small read buffer (16 to 256 bytes). */
#ifndef FLASHCONTAINERS_C_H
#define FLASHCONTAINERS_C_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of FlashContainersState.flags. */
#define FCS_VALIDATION_FINISHED 0x00000001u
#define FCS_FORMAT_VALID 0x00000002u
#define FCS_SEARCH_FINISHED 0x00000004u
#define FCS_FOUND 0x00000008u
#define FCS_FOUND_ON_LISTED_BLOCK 0x00000010u
#define FCS_BLOCK_SIZE_EXP_SHIFT 5
#define FCS_NUM_BLOCKS_EXP_SHIFT 10
#define FCS_EXP_MASK 0x1Fu
/* The machine ended because a flash read failed (not because of the data). */
#define FCS_READ_ERROR 0x00008000u

/* Phases of the machines (internal). */
enum {
    FCS_PHASE_HEADER = 0,
    FCS_PHASE_TABLE,
    FCS_PHASE_LOG,
    FCS_SEARCH_HEADER,
    FCS_SEARCH_TABLE,
    FCS_SEARCH_SLOT_FIELDS,
    FCS_SEARCH_BVR
};

typedef struct FlashContainersState {
    unsigned int flags;
    unsigned int phase;
    unsigned int position;      /* flash address of the buffer's first byte */
    unsigned short crc;         /* running CRC */
    bool noteMatches;           /* log: the word above the buffer equals the CRC */
    unsigned int tableStart;
    unsigned int tableLength;
    unsigned int bvrStart;
    unsigned int bvrLength;
    unsigned int usedEnd;       /* address of the first slot that is neither valid nor deleted */
    unsigned int wantedID;
    unsigned int slotAddress;
    unsigned int foundStart;
    unsigned int foundLength;
    /* Size the header must describe, in bytes; 0 accepts any power-of-two
     * geometry. Set by the caller before validation. */
    unsigned long long expectedFlashBytes;
} FlashContainersState;

/* CRC-16/X-25 (reflected 0x1021, init 0xFFFF, xorout 0xFFFF). `previous` is an
 * earlier result to continue from, 0 to start. crc16_ccitt reads the bytes
 * [start, start + count) of an FlXBuffer handle; an empty range, a range that
 * wraps or one outside the buffer gives `previous`. */
unsigned short crc16_ccitt(const void* buffer, unsigned int start, unsigned int count, unsigned short previous);
unsigned short crc16_ccitt_bytes(const unsigned char* bytes, unsigned int count, unsigned short previous);

/* k when value is 2^k with 1 <= k <= 23, else -1. */
int utilLog2(unsigned int value);

/* Each start performs the first read; each handler call consumes the buffer
 * just read and either reads the next piece and returns true (call again) or
 * finishes. Drive with: start, then while the finished flag is clear call the
 * dispatcher, stopping when it returns false. */
bool FlashContainers_StartValidateFormat(void* iface, FlashContainersState* state, void* buffer);
bool FlashContainers_StartFindContainer(void* iface, FlashContainersState* state, void* buffer, unsigned int id);
bool FlashContainers_CallbackHandler(void* iface, FlashContainersState* state, void* buffer);
bool FlashContainers_ValidateFormat_CallbackHandler(void* iface, FlashContainersState* state, void* buffer);
bool FlashContainers_FindContainer_CallbackHandler(void* iface, FlashContainersState* state, void* buffer);

/* Runs a whole validation: FCS_FORMAT_VALID set on success, FCS_READ_ERROR
 * when a read failed. */
bool FlashContainers_RunValidateFormat(void* iface, FlashContainersState* state, void* buffer);
/* Runs a whole search; true when a usable container with the id was found. */
bool FlashContainers_RunFindContainer(void* iface, FlashContainersState* state, void* buffer, unsigned int id);

#ifdef __cplusplus
}
#endif

#endif
