/* The maker's USB product ids (vendor 0x1F6F): one table that the USB library
 * and the classes above it read. A product id that is not in the table
 * belongs to no device of ours. */
#ifndef USBAPI_PRODUCTS_H
#define USBAPI_PRODUCTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every device in HCI or DFU form, whatever the product. */
#define USBAPI_PID_HCI_OR_DFU 0x8000
/* The USB dongle in HID mode. */
#define USBAPI_PID_DONGLE 0x33

/* The product line an id belongs to: a product's HID-mode id and the id it
 * shows in recovery share it. */
typedef enum UsbApiProductFamily {
    USBAPI_FAMILY_ANY = 0, /* HCI or DFU form: the id names no product */
    USBAPI_FAMILY_VORN,
    USBAPI_FAMILY_KIRO,
    USBAPI_FAMILY_TOLVAN,
    USBAPI_FAMILY_DOBBIN,
    USBAPI_FAMILY_TOLVAN_PLUS,
    USBAPI_FAMILY_BIG_TOLVAN,
    USBAPI_FAMILY_MARLET,
    USBAPI_FAMILY_KIRO_BY_CORVANE,
    USBAPI_FAMILY_MINI_TOLVAN,
    USBAPI_FAMILY_OSTREL
} UsbApiProductFamily;

/* Product flags. */
enum {
    /* In HID mode switched by HID reports or commands. */
    USBAPI_PRODUCT_HID_REPORTS = 0x01,
    /* Switched out of HID mode by the library's searches on their own accord. */
    USBAPI_PRODUCT_AUTOSWITCH = 0x02,
    /* The dongle: its HID interface is number 4, never interface 0. */
    USBAPI_PRODUCT_DONGLE = 0x04,
    /* A device in HCI or DFU form. */
    USBAPI_PRODUCT_HCI_OR_DFU = 0x08,
    /* A DFU id: the device may be in (or need) firmware recovery. */
    USBAPI_PRODUCT_DFU_ID = 0x10,
    /* The id a product shows in recovery. */
    USBAPI_PRODUCT_RECOVERY = 0x20
};

typedef struct UsbApiProduct {
    uint16_t productId;
    uint8_t family; /* UsbApiProductFamily */
    uint8_t flags;  /* USBAPI_PRODUCT_* */
} UsbApiProduct;

/* The row of a product id, or NULL for an id that is not the maker's. */
const UsbApiProduct *UsbApiFindProduct(int productId);
/* 1 when the product id is in the table and has every flag given. */
int UsbApiProductHasFlags(int productId, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif
