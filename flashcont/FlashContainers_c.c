/*
 * Computes a reflected CRC-16, and validates and searches a container table in flash with two
 * resumable machines that share one small buffer. A start function resets the flags and issues the
 * first read; after that, a handler call consumes the buffer just filled, picks its work by phase
 * and requests the next address. Validation goes through header, table and log, and a search is
 * refused until validation has finished with a valid result. Both machines use the same phase,
 * position and geometry fields, so they must run one after the other.
 */
#include "FlashContainers_c.h"

#include "FlashIface_c.h"

/* Nibble table of the reflected polynomial 0x8408. */
static const unsigned short crcNibbleTable[16] = {
    0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285, 0x6306, 0x7387,
    0x8408, 0x9489, 0xA50A, 0xB58B, 0xC60C, 0xD68D, 0xE70E, 0xF78F,
};

/* Advances the register by one byte in two steps, low nibble first because the polynomial is
   reflected. From 0xFFFF, byte 0x00 gives 0x0FFF ^ 0xF78F = 0xF870, then 0x0F87. */
static unsigned short CrcByte(unsigned short reg, unsigned int byte)
{
    reg = (unsigned short)((reg >> 4) ^ crcNibbleTable[(reg ^ byte) & 0xF]);
    reg = (unsigned short)((reg >> 4) ^ crcNibbleTable[(reg ^ (byte >> 4)) & 0xF]);
    return reg;
}

/* The final XOR of one result and the initial value of the next cancel, so a
 * CRC continues from its previous result, and 0 starts a new one. */
unsigned short crc16_ccitt(const void* buffer, unsigned int start, unsigned int count, unsigned short previous)
{
    unsigned int size = FlXBuffer_GetNumBytes(buffer);
    unsigned short reg;
    unsigned int i;
    /* Testing count against size first keeps size - count from wrapping, and start + count is
       never formed. With 16 bytes and count 4, start 12 passes and 13 returns previous. */
    if (count == 0 || count > size || start > size - count)
        return previous;
    reg = (unsigned short)(previous ^ 0xFFFF);
    for (i = 0; i < count; ++i)
        reg = CrcByte(reg, FlXBuffer_ReadUInt8(buffer, start + i));
    return (unsigned short)(reg ^ 0xFFFF);
}

/* Chains like crc16_ccitt, but no size is known here, so the caller must guarantee count readable
   bytes. */
unsigned short crc16_ccitt_bytes(const unsigned char* bytes, unsigned int count, unsigned short previous)
{
    unsigned short reg;
    unsigned int i;
    if (!bytes || count == 0)
        return previous;
    reg = (unsigned short)(previous ^ 0xFFFF);
    for (i = 0; i < count; ++i)
        reg = CrcByte(reg, bytes[i]);
    return (unsigned short)(reg ^ 0xFFFF);
}

/* Values with several bits set match no exponent, and 0 and 1 give -1 too; 4096 gives 12. The
   limit of 23 fits the five-bit exponent fields in flags. */
int utilLog2(unsigned int value)
{
    int k;
    for (k = 1; k <= 23; ++k)
        if (value == (1u << k))
            return k;
    return -1;
}

/* All these sizes divide 256, so reads advancing by n land exactly on the header's end and on slot
   starts. A null buffer reports 0 bytes and fails here. */
static bool BufferSizeOK(unsigned int n)
{
    return n == 16 || n == 32 || n == 64 || n == 128 || n == 256;
}

/* Multiplies block size by block count by adding exponents: 4096-byte blocks and 1024 blocks give
   12 + 10 = 22, so 4194304 bytes. The sum can reach 46, hence the 64-bit shift. */
static unsigned long long FlashBytes(const FlashContainersState* s)
{
    unsigned int kb = (s->flags >> FCS_BLOCK_SIZE_EXP_SHIFT) & FCS_EXP_MASK;
    unsigned int kn = (s->flags >> FCS_NUM_BLOCKS_EXP_SHIFT) & FCS_EXP_MASK;
    return 1ull << (kb + kn);
}

/* ---- validation ---- */

static bool ValidationEnds(FlashContainersState* s, bool valid)
{
    /* Set on success and failure alike. A successful end returns true just as a pending read does,
       so drivers must test this flag to know when to stop. */
    s->flags |= FCS_VALIDATION_FINISHED;
    if (valid)
        s->flags |= FCS_FORMAT_VALID;
    else
        s->flags &= ~FCS_FORMAT_VALID;
    return valid;
}

/* Records the address because the next handler call works out its place from position. A failed
   read ends validation as invalid, and FCS_READ_ERROR tells it from bad data. */
static bool ValidationReads(void* iface, FlashContainersState* s, void* buffer, unsigned int position)
{
    s->position = position;
    if (!Flash_ReadBytes(iface, position, buffer)) {
        s->flags |= FCS_READ_ERROR;
        return ValidationEnds(s, false);
    }
    return true;
}

bool FlashContainers_StartValidateFormat(void* iface, FlashContainersState* state, void* buffer)
{
    if (!state)
        return false;
    state->flags &= ~(FCS_VALIDATION_FINISHED | FCS_FORMAT_VALID | FCS_SEARCH_FINISHED | FCS_FOUND
                      | FCS_FOUND_ON_LISTED_BLOCK | FCS_READ_ERROR);
    /* Keeps the dispatcher out of the search until FlashContainers_StartFindContainer clears this
       bit. */
    state->flags |= FCS_SEARCH_FINISHED;
    state->phase = FCS_PHASE_HEADER;
    state->crc = 0;
    state->noteMatches = false;
    state->usedEnd = 0;
    if (!BufferSizeOK(FlXBuffer_GetNumBytes(buffer)))
        return ValidationEnds(state, false);
    return ValidationReads(iface, state, buffer, 0);
}

/* The header's fixed layout: word A and B, power-of-two geometry of the
 * expected size, table at 256 with whole slots, the BVR region of one slot
 * right after the table, everything inside the flash. */
static bool HeaderGeometryOK(FlashContainersState* s, const void* buffer)
{
    unsigned int bs, nb;
    int kb, kn;
    if (FlXBuffer_ReadUInt32(buffer, 0) != 1 || FlXBuffer_ReadUInt32(buffer, 4) != 1)
        return false;
    bs = FlXBuffer_ReadUInt32(buffer, 8);
    nb = FlXBuffer_ReadUInt32(buffer, 12);
    kb = utilLog2(bs);
    kn = utilLog2(nb);
    if (kb < 0 || kn < 0)
        return false;
    /* The exponents must be stored before the size comparison, because FlashBytes reads them from
       flags. The old fields are cleared first, since OR alone would mix in bits of an earlier
       validation. */
    s->flags &= ~((FCS_EXP_MASK << FCS_BLOCK_SIZE_EXP_SHIFT) | (FCS_EXP_MASK << FCS_NUM_BLOCKS_EXP_SHIFT));
    s->flags |= ((unsigned int)kb << FCS_BLOCK_SIZE_EXP_SHIFT) | ((unsigned int)kn << FCS_NUM_BLOCKS_EXP_SHIFT);
    return s->expectedFlashBytes == 0 || FlashBytes(s) == s->expectedFlashBytes;
}

/* Needs the geometry already in flags for the final size test. offset is where flash address 16
   falls in the buffer. */
static bool RegionsOK(FlashContainersState* s, const void* buffer, unsigned int offset)
{
    unsigned long long tableEnd, bvrEnd;
    s->tableStart = FlXBuffer_ReadUInt32(buffer, offset);
    s->tableLength = FlXBuffer_ReadUInt32(buffer, offset + 4);
    s->bvrStart = FlXBuffer_ReadUInt32(buffer, offset + 8);
    s->bvrLength = FlXBuffer_ReadUInt32(buffer, offset + 12);
    /* The 64-bit sums keep a huge length from wrapping into a plausible end. Since the 32-bit
       bvrStart must equal tableEnd, an accepted table end fits 32 bits too. */
    tableEnd = (unsigned long long)s->tableStart + s->tableLength;
    bvrEnd = (unsigned long long)s->bvrStart + s->bvrLength;
    return s->tableStart == 256 && s->tableLength >= 256 && s->tableLength % 256 == 0
        && s->bvrStart == tableEnd && s->bvrLength == 256 && bvrEnd <= FlashBytes(s);
}

static bool ValidateHeaderStep(void* iface, FlashContainersState* s, void* buffer, unsigned int n)
{
    unsigned int pos = s->position;
    if (pos == 0 && !HeaderGeometryOK(s, buffer))
        return ValidationEnds(s, false);
    /* Holds for one step only, the one covering addresses 16 to 31: the second step at offset 0
       with 16-byte buffers, the first at offset 16 with larger ones. */
    if (pos <= 16 && pos + n >= 32 && !RegionsOK(s, buffer, 16 - pos))
        return ValidationEnds(s, false);
    if (pos + n < 256) {
        s->crc = crc16_ccitt(buffer, 0, n, s->crc);
        return ValidationReads(iface, s, buffer, pos + n);
    }
    /* The buffer ends at 256: its last word is the header CRC. */
    s->crc = crc16_ccitt(buffer, 0, n - 2, s->crc);
    /* The CRC covers addresses 0 to 253 and leaves out its own two bytes at 254. */
    if (FlXBuffer_ReadUInt16(buffer, n - 2) != s->crc)
        return ValidationEnds(s, false);
    s->crc = 0;
    s->phase = FCS_PHASE_TABLE;
    return ValidationReads(iface, s, buffer, s->tableStart);
}

/* Sums whole slots until a status other than 0 or 1 marks the end of the used part, then hands
   that sum to the log phase in crc. Slots with status 0 still count towards it. */
static bool ValidateTableStep(void* iface, FlashContainersState* s, void* buffer, unsigned int n)
{
    unsigned int pos = s->position;
    unsigned int tableEnd = s->tableStart + s->tableLength; /* cannot wrap: checked against the flash size */
    /* True for the first buffer of a slot; in later ones, offset 0 holds other slot content and
       must not be read as a status. */
    if ((pos - s->tableStart) % 256 == 0) {
        unsigned int status = FlXBuffer_ReadUInt16(buffer, 0);
        if (status != 0 && status != 1) {
            s->usedEnd = pos;
            /* Above the log's top word nothing is written: it counts as 0xFFFF. */
            s->noteMatches = s->crc == 0xFFFF;
            s->phase = FCS_PHASE_LOG;
            return ValidationReads(iface, s, buffer, tableEnd - n);
        }
    }
    s->crc = crc16_ccitt(buffer, 0, n, s->crc);
    if (pos + n >= tableEnd)
        return ValidationEnds(s, false); /* no end of the used part */
    return ValidationReads(iface, s, buffer, pos + n);
}

/* Walks down from the table's end to the highest 0xFFFF word; the word just above it must equal
   the table CRC. If offsets 10 to 14 of a 16-byte buffer are written and offset 8 is 0xFFFF, the
   word at 10 decides. */
static bool ValidateLogStep(void* iface, FlashContainersState* s, void* buffer, unsigned int n)
{
    unsigned int pos = s->position;
    unsigned int i;
    /* The word above was in the previous buffer, now overwritten, so its comparison comes from
       noteMatches. */
    if (FlXBuffer_ReadUInt16(buffer, n - 2) == 0xFFFF)
        return ValidationEnds(s, s->noteMatches);
    /* The top word is already tested, so i + 2 stays inside the buffer. Leaving at 0 happens
       before the decrement, which would wrap the unsigned index. */
    for (i = n - 4;; i -= 2) {
        if (FlXBuffer_ReadUInt16(buffer, i) == 0xFFFF)
            return ValidationEnds(s, FlXBuffer_ReadUInt16(buffer, i + 2) == s->crc);
        if (i == 0)
            break;
    }
    s->noteMatches = FlXBuffer_ReadUInt16(buffer, 0) == s->crc;
    /* The log never reaches into the used part of the table; its lowest
     * possible buffer holds the first free slot's status word. */
    if (pos - n < s->usedEnd)
        return ValidationEnds(s, false);
    return ValidationReads(iface, s, buffer, pos - n);
}

bool FlashContainers_ValidateFormat_CallbackHandler(void* iface, FlashContainersState* state, void* buffer)
{
    unsigned int n = FlXBuffer_GetNumBytes(buffer);
    if (!state)
        return false;
    if (!BufferSizeOK(n))
        return ValidationEnds(state, false);
    switch (state->phase) {
    case FCS_PHASE_HEADER:
        return ValidateHeaderStep(iface, state, buffer, n);
    case FCS_PHASE_TABLE:
        return ValidateTableStep(iface, state, buffer, n);
    case FCS_PHASE_LOG:
        return ValidateLogStep(iface, state, buffer, n);
    default:
        return ValidationEnds(state, false);
    }
}

/* ---- search ---- */

static bool SearchEnds(FlashContainersState* s, bool found, bool onListedBlock)
{
    /* Both kinds of hit return true; only the flags tell them apart. */
    s->flags |= FCS_SEARCH_FINISHED;
    if (found)
        s->flags |= onListedBlock ? FCS_FOUND_ON_LISTED_BLOCK : FCS_FOUND;
    return found;
}

/* Unlike a failed validation read, a failure here leaves FCS_FORMAT_VALID set, so another search
   can be started. */
static bool SearchReads(void* iface, FlashContainersState* s, void* buffer, unsigned int position)
{
    s->position = position;
    if (!Flash_ReadBytes(iface, position, buffer)) {
        s->flags |= FCS_READ_ERROR;
        return SearchEnds(s, false, false);
    }
    return true;
}

bool FlashContainers_StartFindContainer(void* iface, FlashContainersState* state, void* buffer, unsigned int id)
{
    if (!state)
        return false;
    if ((state->flags & (FCS_VALIDATION_FINISHED | FCS_FORMAT_VALID)) != (FCS_VALIDATION_FINISHED | FCS_FORMAT_VALID))
        return false;
    state->flags &= ~(FCS_SEARCH_FINISHED | FCS_FOUND | FCS_FOUND_ON_LISTED_BLOCK | FCS_READ_ERROR);
    state->wantedID = id;
    state->phase = FCS_SEARCH_HEADER;
    if (!BufferSizeOK(FlXBuffer_GetNumBytes(buffer)))
        return SearchEnds(state, false, false);
    /* Starting at 16 puts the four region words at offsets 0 to 12, so even a 16-byte buffer holds
       them all. */
    return SearchReads(iface, state, buffer, 16);
}

/* A container lies above the master blob and inside the flash. */
static bool EntryRangeOK(const FlashContainersState* s, unsigned int start, unsigned int length)
{
    unsigned long long blobEnd = (unsigned long long)s->bvrStart + s->bvrLength;
    return start >= blobEnd && (unsigned long long)start + length <= FlashBytes(s);
}

/* Saves the range before the next read replaces the buffer it came from. A range that is not
   allowed ends the search as not found, without trying later slots with the same id. */
static bool FoundEntry(void* iface, FlashContainersState* s, void* buffer, unsigned int start, unsigned int length)
{
    if (!EntryRangeOK(s, start, length))
        return SearchEnds(s, false, false);
    s->foundStart = start;
    s->foundLength = length;
    s->phase = FCS_SEARCH_BVR;
    return SearchReads(iface, s, buffer, s->bvrStart);
}

bool FlashContainers_FindContainer_CallbackHandler(void* iface, FlashContainersState* state, void* buffer)
{
    FlashContainersState* s = state;
    unsigned int n = FlXBuffer_GetNumBytes(buffer);
    unsigned int pos;
    if (!s)
        return false;
    if (!BufferSizeOK(n))
        return SearchEnds(s, false, false);
    pos = s->position;
    switch (s->phase) {
    case FCS_SEARCH_HEADER:
        s->tableStart = FlXBuffer_ReadUInt32(buffer, 0);
        s->tableLength = FlXBuffer_ReadUInt32(buffer, 4);
        s->bvrStart = FlXBuffer_ReadUInt32(buffer, 8);
        s->bvrLength = FlXBuffer_ReadUInt32(buffer, 12);
        s->phase = FCS_SEARCH_TABLE;
        return SearchReads(iface, s, buffer, s->tableStart);
    case FCS_SEARCH_TABLE: {
        unsigned int status = FlXBuffer_ReadUInt16(buffer, 0);
        if (status != 0 && status != 1)
            return SearchEnds(s, false, false); /* end of the used part */
        /* A slot with status 0 is passed over even if its id matches. */
        if (status == 1 && FlXBuffer_ReadUInt32(buffer, 2) == s->wantedID) {
            s->slotAddress = pos;
            /* Start and length occupy slot bytes 14 to 21. Buffers of 32 bytes or more already
               hold them; a 16-byte one needs a second read at pos + 14. */
            if (n > 23)
                return FoundEntry(iface, s, buffer, FlXBuffer_ReadUInt32(buffer, 14), FlXBuffer_ReadUInt32(buffer, 18));
            s->phase = FCS_SEARCH_SLOT_FIELDS;
            return SearchReads(iface, s, buffer, pos + 14);
        }
        if ((unsigned long long)pos + 256 >= (unsigned long long)s->tableStart + s->tableLength)
            return SearchEnds(s, false, false);
        return SearchReads(iface, s, buffer, pos + 256);
    }
    case FCS_SEARCH_SLOT_FIELDS:
        return FoundEntry(iface, s, buffer, FlXBuffer_ReadUInt32(buffer, 0), FlXBuffer_ReadUInt32(buffer, 4));
    case FCS_SEARCH_BVR: {
        unsigned int shift = (s->flags >> FCS_BLOCK_SIZE_EXP_SHIFT) & FCS_EXP_MASK;
        unsigned long long regionEnd = (unsigned long long)s->bvrStart + s->bvrLength;
        unsigned int i;
        unsigned long long first, last;
        /* An empty container covers no block, and the - 1 below would count from the byte before
           its start. */
        if (s->foundLength == 0)
            return SearchEnds(s, true, false);
        /* First and last block touched, both inclusive. With 4096-byte blocks, start 0x5000 and
           length 0x1800 give 5 and 0x67FF >> 12 = 6, so a listed 5 or 6 is a hit. */
        first = (unsigned long long)s->foundStart >> shift;
        last = ((unsigned long long)s->foundStart + s->foundLength - 1) >> shift;
        for (i = 0; i + 4 <= n; i += 4) {
            unsigned int word;
            if ((unsigned long long)pos + i + 4 > regionEnd)
                return SearchEnds(s, true, false);
            word = FlXBuffer_ReadUInt32(buffer, i);
            if (word == 0xFFFFFFFFu)
                return SearchEnds(s, true, false);
            if (word >= first && word <= last)
                return SearchEnds(s, true, true);
        }
        if ((unsigned long long)pos + n >= regionEnd)
            return SearchEnds(s, true, false);
        return SearchReads(iface, s, buffer, pos + n);
    }
    default:
        return SearchEnds(s, false, false);
    }
}

/* Validation goes first, and a search runs only on a valid format. A bad buffer size marks both
   machines finished, so either driver loop stops; false also comes back when neither has work
   left. */
bool FlashContainers_CallbackHandler(void* iface, FlashContainersState* state, void* buffer)
{
    if (!state)
        return false;
    if (!BufferSizeOK(FlXBuffer_GetNumBytes(buffer))) {
        state->flags |= FCS_SEARCH_FINISHED;
        return ValidationEnds(state, false);
    }
    if (!(state->flags & FCS_VALIDATION_FINISHED))
        return FlashContainers_ValidateFormat_CallbackHandler(iface, state, buffer);
    if ((state->flags & FCS_FORMAT_VALID) && !(state->flags & FCS_SEARCH_FINISHED))
        return FlashContainers_FindContainer_CallbackHandler(iface, state, buffer);
    return false;
}

bool FlashContainers_RunValidateFormat(void* iface, FlashContainersState* state, void* buffer)
{
    if (!state)
        return false;
    if (FlashContainers_StartValidateFormat(iface, state, buffer))
        while (!(state->flags & FCS_VALIDATION_FINISHED))
            if (!FlashContainers_CallbackHandler(iface, state, buffer))
                break;
    /* The flag decides, because a handler's true may just mean that another read is pending. */
    return (state->flags & FCS_FORMAT_VALID) != 0;
}

bool FlashContainers_RunFindContainer(void* iface, FlashContainersState* state, void* buffer, unsigned int id)
{
    if (!state)
        return false;
    if (FlashContainers_StartFindContainer(iface, state, buffer, id))
        while (!(state->flags & FCS_SEARCH_FINISHED))
            if (!FlashContainers_CallbackHandler(iface, state, buffer))
                break;
    /* A container touching a listed block gives false here, though its handler returned true;
       FCS_FOUND_ON_LISTED_BLOCK tells it from a missing one. */
    return (state->flags & FCS_FOUND) != 0;
}
