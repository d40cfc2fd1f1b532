/* A program linked against Debian's libusb 0.1 that lists the bus and can
 * switch HID-mode devices to HCI mode; run with the simulator preloaded. */
#include <stdio.h>
#include <string.h>
#include <usb.h>

int main(int argc, char **argv)
{
    const int doSwitch = argc > 1 && strcmp(argv[1], "switch") == 0;
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
            char serial[64] = "";
            usb_dev_handle *h = usb_open(dev);
            if (!h)
                continue;
            if (dev->descriptor.iSerialNumber)
                usb_get_string_simple(h, dev->descriptor.iSerialNumber, serial, sizeof serial);
            printf("%04x:%04x %s %s\n", dev->descriptor.idVendor, dev->descriptor.idProduct, dev->filename, serial);
            if (doSwitch && dev->descriptor.idProduct != 0x8000) /* usbhid holds the interface */
                usb_detach_kernel_driver_np(h, 0);
            if (doSwitch && dev->descriptor.idProduct != 0x8000 && usb_claim_interface(h, 0) == 0) {
                char report[35] = "AT+CVDFU";
                usb_control_msg(h, 0x21, 0x09, 0x0200, 0, report, sizeof report, 5000);
                usb_release_interface(h, 0);
            }
            usb_close(h);
        }
    }
    return 0;
}
