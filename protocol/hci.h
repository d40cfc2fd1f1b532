/* HCI command and event framing over the device layer, and the BCCMD
 * exchange carried in HCI vendor commands. */
#ifndef HCI_H
#define HCI_H

#include "device_libusb.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HCI_EVENT_BUFFER_SIZE 244
#define HCI_MAX_PARAMETERS 255
#define BCCMD_CHANNEL 2
#define BCCMD_HEADER_SIZE 10
#define BCCMD_MIN_FRAME_SIZE 18
/* Longest PS key one exchange carries: the answer event (code, length,
 * channel byte, 16-byte header, the words) must fit the event buffer. */
#define BCCMD_MAX_PSKEY_WORDS 112

enum { BCCMD_GET = 0, BCCMD_SET = 2 };
enum {
    BCCMD_VARID_PS = 0x7003,
    BCCMD_VARID_PS_CLEAR = 0x500C,
    BCCMD_VARID_PS_SIZE = 0x3006,
    BCCMD_VARID_PS_NEXT = 0x3005
};
#define BCCMD_STORES_DEFAULT 0x0080

/* Builds an HCI command packet; its length, or -1 when it does not fit. */
int hci_build_command(unsigned char *packet, int size, int ogf, int ocf, const void *parameters, int length);
void send_hci_command(device *dev, int ogf, int ocf, const void *parameters, int length);
int hci_status(device *dev, void *buffer, int size);
void hci_pd_wrap(device *dev, int channel, const void *frame, int length);
int hci_pd_status(device *dev, int channel, void *frame, int length);

/* Frame size for a payload: max(18, payload + 10). */
int bccmd_frame_size(int payloadLength);
/* Fills a zeroed frame of bccmd_frame_size(length) bytes. */
void bccmd_build_frame(unsigned char *frame, int type, uint16_t sequence, int varid, const void *payload, int length);
uint16_t bccmd_sequence(void);
void bccmd_set_sequence(uint16_t sequence);

/* One exchange: payload bytes copied back (<= length), -1 for a status other
 * than OK, -98 for a frame too long for HCI, else the transport's result. */
int send_bccmd(device *dev, int type, int varid, void *payload, int length);
int read_pskey(device *dev, int key, void *buffer, int bytes);
int write_pskey(device *dev, int key, const void *data, int bytes);
int erase_pskey(device *dev, int key);
int pskey_size(device *dev, int key, uint16_t *size);
int pskey_next(device *dev, int storeMask, int key, uint16_t *next);

#ifdef __cplusplus
}
#endif

#endif
