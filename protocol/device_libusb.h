/* Device layer: the only code that calls libusb 0.1. Internal to the USB
 * library; the few calls the discovery walker needs are in usbapi.h. */
#ifndef DEVICE_LIBUSB_H
#define DEVICE_LIBUSB_H

#include "usbapi.h"

#include <usb.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANE_VID 0x1F6F
/* The dongle's HID interface (its interface 0 is audio). */
#define DONGLE_INTERFACE 4

#define USB_TIMEOUT_MS 5000

/* Endpoint tables; flags in device are kept per position. */
enum { EP_INT_IN = 0x81, EP_INT_OUT = 0x02 };
enum { EP_BULK0_IN = 0x86, EP_BULK0_OUT = 0x06, EP_BULK1_IN = 0x8A, EP_BULK1_OUT = 0x0A };
#define INTERRUPT_ENDPOINT_COUNT 2
#define BULK_ENDPOINT_COUNT 4

struct device {
    usb_dev_handle *handle;
    int configuration;      /* indices into the descriptors */
    int interface;
    int altsetting;
    int interface_number;   /* claimed interface; wIndex of class requests */
    int interrupt_ep[INTERRUPT_ENDPOINT_COUNT];
    int bulk_ep[BULK_ENDPOINT_COUNT];
    /* Identity copied at open: a rescan may free the usb_device behind the
     * handle (the device left the bus), so nothing reads it afterwards. */
    int vid;
    int pid;
    int is_dfu;
    int claimed;            /* interface_number is claimed */
    int aux_interface;      /* claimed auxiliary interface, -1 none */
    int was_reset;          /* after usb_reset the handle only gets closed */
    int interrupt_in_packet; /* wMaxPacketSize of interrupt IN 0x81, 0 when absent */
};

/* Room for a location: a port path, a file name or a serial number. */
#define DEVICE_LOCATION_SIZE 64
/* The rule that gives the logged-in user access to the maker's devices. */
#define USBAPI_UDEV_RULE "70-corvane-updater.rules"

/* Walk over every alternate setting of a device: each configuration, each
 * interface of it, each alternate setting of that, in descriptor order;
 * missing descriptor arrays are skipped.
 *
 *     altsetting_walk w;
 *     for (altsetting_walk_begin(&w, dev); altsetting_walk_next(&w);)
 *         use(w.alt, w.configuration, w.interface, w.altsetting);
 */
typedef struct altsetting_walk {
    struct usb_device *dev;
    int configuration; /* indices of the current alternate setting */
    int interface;
    int altsetting;
    const struct usb_interface_descriptor *alt; /* NULL before the first and after the last */
} altsetting_walk;

void altsetting_walk_begin(altsetting_walk *walk, struct usb_device *dev);
/* Steps to the next alternate setting: 1, or 0 when there is none. */
int altsetting_walk_next(altsetting_walk *walk);

/* Locations: the port path from sysfs ("1-1.4") when sysfs knows the
 * device (1), else nothing (0); device_location_of falls back to the
 * library's file name. */
int device_port_path(struct usb_device *dev, char *out, size_t size);
void device_location_of(struct usb_device *dev, char *out, size_t size);

/* Discovery and identity */
int device_init(void);
/* Number of bus changes the search saw, -1 when every pass failed. */
int device_rescan_usb(int reinit);
/* A maker device at the location is in the current bus list. */
int device_location_present(const char *location);
/* Sleeps up to maxMs, rescanning every 10 ms; returns 1 early once the bus
 * changed and a device is at the location (after it was seen gone, with
 * mustLeaveFirst). Waits the device imposes cost no more than that. */
int device_wait_for_location(const char *location, unsigned maxMs, int mustLeaveFirst);
/* Counts rescans: a walk notices that its bus snapshot went stale. */
unsigned device_rescan_generation(void);
/* Counts the switches out of HID mode that searches made themselves (an
 * automatically switched product): the device is away, coming back. */
unsigned device_search_switches(void);
int rescan_hardware_win32(void);
/* The product id is the dongle's (its HID interface is DONGLE_INTERFACE). */
int is_dongle_pid(int pid);
int device_is_dfu(device *dev);
int device_hid_is_sfu(device *dev);
char *read_opened_device_serial_id(usb_dev_handle *handle);
int interrupt_endpoint_found(device *dev, int ep);
int bulk_endpoint_found(device *dev, int ep);
/* Number of handles open right now (diagnostics and tests). */
int device_open_count(void);

/* Opening */
device *find_device_all(int classA, int classB, int subclass, int interface0Only, int forceSwitch,
                        const char *location);
device *find_device(int classA, int classB, int subclass, int interface0Only, const char *location);
/* The HCI interface: class 0xE0, 0xFF or 0x00, subclass 1. */
device *find_hci_device(int interface0Only, const char *location);
/* The HID interface (class 3, subclass 0) claimed as it is: unlike the HID
 * search, never switched to HCI, whatever the product. */
device *find_hid_device_as_is(const char *location);
void device_iterate(UsbApiFilterCallback filter, UsbApiFoundCallback found, UsbApiOpenedCallback opened,
                    void *user);
int device_reset(device *dev);
int device_switch(device *dev);
int device_claim(device *dev);

/* Transfers: byte count or negative; -1 for a NULL handle. */
int device_control_read(device *dev, int request, int value, void *data, int length);
int device_control_write(device *dev, int request, int value, const void *data, int length);
int device_hid_set_report(device *dev, int reportId, const void *data, int length);
int device_hci_output(device *dev, const void *packet, int length);
int device_hci_input(device *dev, void *buffer, int size);
int device_interrupt_read(device *dev, int ep, void *buffer, int length, int timeoutMs);
int device_interrupt_write(device *dev, int ep, const void *buffer, int length);
int device_bulk_write(device *dev, int ep, const void *data, int length, int timeoutMs);
int device_bulk_read(device *dev, int ep, void *buffer, int length, int timeoutMs);

/* Mode commands */
int device_hid_to_hci(device *dev);
int device_sfu_to_mode(device *dev, int mode);
int device_send_command_to_bulk_endpoint(device *dev, const char *command, int ep);
/* Switches the device out of HID mode and waits for it in HCI form; 1 when seen. */
int forceToHCI(const char *location);

#ifdef __cplusplus
}
#endif

#endif
