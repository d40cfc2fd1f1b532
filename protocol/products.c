/* The maker's product ids, their product lines and what the library does
 * with each. */
#include "usbapi_products.h"

#include <stddef.h>

/* Answers what a USB product id stands for by a linear search of one constant table. The flag test
   goes through the same lookup, so both agree on which ids are known, and nothing here changes at
   run time. */
#define HID_SWITCHED (USBAPI_PRODUCT_HID_REPORTS | USBAPI_PRODUCT_AUTOSWITCH)

/* Keep ids unique: the search stops at the first match, so a second row with the same id would
   never be seen. */
static const UsbApiProduct s_products[] = {
    { USBAPI_PID_HCI_OR_DFU, USBAPI_FAMILY_ANY, USBAPI_PRODUCT_HCI_OR_DFU | USBAPI_PRODUCT_DFU_ID },
    { 0x03, USBAPI_FAMILY_VORN, HID_SWITCHED },
    { 0x13, USBAPI_FAMILY_KIRO, 0 },
    { 0x23, USBAPI_FAMILY_TOLVAN, HID_SWITCHED },
    /* The dongle is switched by HID reports too, but never on the library's own accord. */
    { USBAPI_PID_DONGLE, USBAPI_FAMILY_DOBBIN, USBAPI_PRODUCT_HID_REPORTS | USBAPI_PRODUCT_DONGLE },
    { 0x40, USBAPI_FAMILY_TOLVAN_PLUS, HID_SWITCHED },
    { 0x41, USBAPI_FAMILY_TOLVAN_PLUS, USBAPI_PRODUCT_RECOVERY },
    { 0x43, USBAPI_FAMILY_BIG_TOLVAN, HID_SWITCHED },
    { 0x44, USBAPI_FAMILY_BIG_TOLVAN, USBAPI_PRODUCT_RECOVERY | USBAPI_PRODUCT_DFU_ID },
    { 0x47, USBAPI_FAMILY_MARLET, HID_SWITCHED },
    { 0x48, USBAPI_FAMILY_MARLET, USBAPI_PRODUCT_RECOVERY },
    { 0x4B, USBAPI_FAMILY_KIRO_BY_CORVANE, HID_SWITCHED },
    { 0x4C, USBAPI_FAMILY_KIRO_BY_CORVANE, USBAPI_PRODUCT_RECOVERY },
    { 0x4F, USBAPI_FAMILY_MINI_TOLVAN, HID_SWITCHED },
    { 0x50, USBAPI_FAMILY_MINI_TOLVAN, USBAPI_PRODUCT_RECOVERY },
    { 0x53, USBAPI_FAMILY_OSTREL, HID_SWITCHED },
    { 0x54, USBAPI_FAMILY_OSTREL, USBAPI_PRODUCT_RECOVERY },
};

#define PRODUCT_COUNT (sizeof s_products / sizeof s_products[0])

/* The pointer refers to the static table, so it stays valid and must not be freed. */
const UsbApiProduct *UsbApiFindProduct(int productId)
{
    for (size_t i = 0; i < PRODUCT_COUNT; i++)
        if (s_products[i].productId == productId)
            return &s_products[i];
    return NULL;
}

int UsbApiProductHasFlags(int productId, unsigned flags)
{
    const UsbApiProduct *product = UsbApiFindProduct(productId);
    /* All requested bits must be set: 0x44 carries 0x30, so asking for 0x12 leaves 0x10 and yields
       0. With flags 0, any known id yields 1. */
    return product && (product->flags & flags) == flags;
}
