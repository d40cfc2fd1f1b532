/* HCI commands as class requests, HCI events from the interrupt endpoint. */
#include "hci.h"
#include "usbapi_internal.h"

#define HCI_EVENT_HEADER 2 /* event code and parameter length, not checked */

int hci_build_command(unsigned char *packet, int size, int ogf, int ocf, const void *parameters, int length)
{
    /* The 3 extra bytes are the two opcode bytes and the parameter length, which must itself fit
       in one byte. */
    if (length < 0 || length > HCI_MAX_PARAMETERS || size < length + 3)
        return -1;
    /* The group sits above the 10-bit command field: ogf 0x3F with ocf 0 gives 0xFC00, sent as 00
       FC. */
    int opcode = (ogf << 10) | ocf;
    packet[0] = (unsigned char)opcode;
    packet[1] = (unsigned char)(opcode >> 8);
    packet[2] = (unsigned char)length;
    if (length > 0)
        memcpy(packet + 3, parameters, (size_t)length);
    return length + 3;
}

/* Failures are only logged; the caller gets no result to test. */
void send_hci_command(device *dev, int ogf, int ocf, const void *parameters, int length)
{
    unsigned char packet[HCI_MAX_PARAMETERS + 3];
    int size = hci_build_command(packet, sizeof packet, ogf, ocf, parameters, length);
    int r = size < 0 ? -1 : device_hci_output(dev, packet, size);
    if (r < 0)
        USBAPI_LOG_ERROR("Failed to send hci output: %d\n", r);
}

/* Returns the number of bytes after the event header, 0 for an event too short to hold any, -1 for
   one larger than size, or the negative transport result. */
int hci_status(device *dev, void *buffer, int size)
{
    unsigned char event[HCI_EVENT_BUFFER_SIZE];
    int r = device_hci_input(dev, event, sizeof event);
    if (r < 0) {
        USBAPI_LOG_ERROR("hci_status error A %d %d\n", r, size);
        return r;
    }
    if (r < 3) {
        USBAPI_LOG_ERROR("Input status read too small: %d\n", r);
        return 0;
    }
    int count = r - HCI_EVENT_HEADER;
    /* An oversized event is refused whole instead of being cut, and buffer stays untouched. */
    if (count > size) {
        USBAPI_LOG_INFO("hci_status info B %d %d (PSKey fragmentation?!!)\n", count, size);
        return -1;
    }
    memcpy(buffer, event + HCI_EVENT_HEADER, (size_t)count);
    return count;
}

void hci_pd_wrap(device *dev, int channel, const void *frame, int length)
{
    unsigned char parameters[HCI_MAX_PARAMETERS];
    /* The channel byte uses one parameter, which leaves at most 254 bytes for the frame. */
    if (length < 0 || length + 1 > HCI_MAX_PARAMETERS) {
        USBAPI_LOG_ERROR("Failed to send hci output: frame of %d bytes too long\n", length);
        return;
    }
    /* Channel 2 becomes 0xC2. */
    parameters[0] = (unsigned char)(0xC0 | channel); /* first and last fragment */
    memcpy(parameters + 1, frame, (size_t)length);
    send_hci_command(dev, 0x3F, 0, parameters, length + 1);
}

int hci_pd_status(device *dev, int channel, void *frame, int length)
{
    (void)channel; /* the answer's channel byte is not checked */
    unsigned char parameters[HCI_EVENT_BUFFER_SIZE];
    /* One byte more than the frame is requested for the leading channel byte: a length of 18 gives
       room for 19. A longer answer makes hci_status return -1. */
    int room = length + 1 < (int)sizeof parameters ? length + 1 : (int)sizeof parameters;
    int r = hci_status(dev, parameters, room);
    if (r <= 0) {
        USBAPI_LOG_ERROR("Failed to get hci_status: %d\n", r);
        return r;
    }
    /* The channel byte is dropped, so 19 bytes received yield 18. After a shorter answer the rest
       of frame keeps its old content, and only the returned count is valid. */
    int count = r - 1 < length ? r - 1 : length;
    memcpy(frame, parameters + 1, (size_t)count);
    return count;
}
