/* Plain-function access to flash buffers and flash interfaces, for the
 * container store's validation and search machines. Every handle is untyped;
 * a null handle gives 0 or false and changes nothing. */
#ifndef FLASHIFACE_C_H
#define FLASHIFACE_C_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void* FlXBuffer_alloc(unsigned int numBytes);
void FlXBuffer_free(void* buffer);
unsigned int FlXBuffer_GetNumBytes(const void* buffer);
unsigned int FlXBuffer_ReadUInt32(const void* buffer, unsigned int position);
unsigned int FlXBuffer_ReadUInt16(const void* buffer, unsigned int position);
unsigned int FlXBuffer_ReadUInt8(const void* buffer, unsigned int position);
void FlXBuffer_WriteUInt32(void* buffer, unsigned int position, unsigned int value);
void FlXBuffer_WriteUInt16(void* buffer, unsigned int position, unsigned int value);
void FlXBuffer_WriteByteRepeated(void* buffer, unsigned int position, unsigned char byte, unsigned int count);

bool Flash_ReadBytes(void* iface, unsigned int address, void* buffer);
bool Flash_WriteBytes(void* iface, unsigned int address, const void* buffer);
bool Flash_EraseBlock(void* iface, unsigned int blockIndex);
bool Flash_IsBlockChecksumOK(void* iface, unsigned int blockIndex);

#ifdef __cplusplus
}
#endif

#endif
