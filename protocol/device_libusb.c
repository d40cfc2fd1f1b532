/* Device layer over libusb 0.1: the maker's ids and endpoints, finding and
 * opening a device by location, transfers with fixed time-outs, the switch
 * out of HID mode, rescans and bus walks. */
#include "usbapi_internal.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <stdlib.h>

static const int s_interruptEndpoints[INTERRUPT_ENDPOINT_COUNT] = { EP_INT_IN, EP_INT_OUT };
static const int s_bulkEndpoints[BULK_ENDPOINT_COUNT] = { EP_BULK0_IN, EP_BULK0_OUT, EP_BULK1_IN, EP_BULK1_OUT };

#define SWITCH_SETTLE_MS 1500
#define FORCE_HCI_POLLS 16
#define FORCE_HCI_POLL_MS 250
#define RESCAN_PASSES 11
#define BUS_POLL_MS 10

static const char s_switchCommand[] = "AT+CVDFU";

static int s_usb_inited;
static int s_openCount;
static unsigned s_rescanGeneration;
static unsigned s_searchSwitches;

/* ---------------------------------------------------------------- identity */

int IsHIDreportsPID(int pid) { return UsbApiProductHasFlags(pid, USBAPI_PRODUCT_HID_REPORTS); }

int IsHIDreportsPIDAutoswitch(int pid)
{
    return UsbApiProductHasFlags(pid, USBAPI_PRODUCT_HID_REPORTS | USBAPI_PRODUCT_AUTOSWITCH);
}

int is_dongle_pid(int pid) { return UsbApiProductHasFlags(pid, USBAPI_PRODUCT_DONGLE); }

/* libusb 0.1 on Linux has no vendor filter of its own: every bus walk asks this. */
static int is_corvane_device(struct usb_device *dev)
{
    return dev && dev->descriptor.idVendor == CORVANE_VID;
}

int UsbCorvaneDeviceFilter(struct usb_device *dev, void *user, filter_result *result)
{
    (void)user;
    if (result)
        result->configuration = -1;
    return is_corvane_device(dev) && UsbApiFindProduct(dev->descriptor.idProduct) != NULL;
}

int GetVID(device *dev) { return dev ? dev->vid : 0; }

int GetPID(device *dev) { return dev ? dev->pid : 0; }

/* ---------------------------------------------------------------- locations
 *
 * libusb 0.1 names a device by its device number ("005"), which changes at
 * every re-enumeration (each mode switch). The location of a device is
 * therefore its port path from sysfs ("1-1.4": bus and port chain), found by
 * the device's bus and device number; it stays the same for as long as the
 * device sits in that port. Where sysfs does not know the device the file
 * name stands in. CORVANE_SYSFS_ROOT, when set, is put in front of "/sys"
 * (a system whose sysfs is mounted elsewhere, e.g. a container). */

static int read_sysfs_number(const char *dir, const char *entry, const char *name)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s/%s", dir, entry, name);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    int value = -1;
    if (fscanf(f, "%d", &value) != 1)
        value = -1;
    fclose(f);
    return value;
}

int device_port_path(struct usb_device *dev, char *out, size_t size)
{
    if (!dev || !dev->bus || !out || size == 0)
        return 0;
    char *end;
    long busnum = strtol(dev->bus->dirname, &end, 10);
    if (end == dev->bus->dirname || busnum <= 0)
        return 0;
    const char *root = getenv("CORVANE_SYSFS_ROOT");
    char dir[400];
    snprintf(dir, sizeof dir, "%s/sys/bus/usb/devices", root ? root : "");
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        const char *name = e->d_name;
        /* Device entries are "<bus>-<port>[.<port>...]"; skip interfaces
         * ("1-1.4:1.0"), root hubs ("usb1") and the dot entries. */
        if (name[0] < '0' || name[0] > '9' || strchr(name, ':') || !strchr(name, '-'))
            continue;
        if (strlen(name) >= size)
            continue;
        if (read_sysfs_number(dir, name, "busnum") == busnum &&
            read_sysfs_number(dir, name, "devnum") == dev->devnum) {
            strcpy(out, name);
            found = 1;
        }
    }
    closedir(d);
    return found;
}

void device_location_of(struct usb_device *dev, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!dev)
        return;
    if (!device_port_path(dev, out, size))
        snprintf(out, size, "%s", dev->filename);
}

const char *get_device_physical_location(struct usb_device *dev)
{
    static _Thread_local char location[DEVICE_LOCATION_SIZE];
    if (!dev)
        return NULL;
    device_location_of(dev, location, sizeof location);
    return location;
}

int isPotentiallySerialNumber(const char *text)
{
    static const char prefix[] = "Corvane_";
    if (!text || strncmp(text, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char *digits = text + sizeof prefix - 1;
    for (int i = 0; i < 12; i++) {
        char c = digits[i];
        int hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex)
            return 0;
    }
    return digits[12] == '\0';
}

char *read_opened_device_serial_id(usb_dev_handle *handle)
{
    if (!handle)
        return NULL;
    struct usb_device *dev = usb_device(handle);
    if (!dev || dev->descriptor.iSerialNumber == 0)
        return NULL;
    char buf[64];
    int n = usb_get_string_simple(handle, dev->descriptor.iSerialNumber, buf, sizeof buf);
    if (n <= 0)
        return NULL;
    buf[n < (int)sizeof buf ? n : (int)sizeof buf - 1] = '\0';
    return strdup(buf);
}

/* Locations whose device could not be opened for want of access, each told
 * once: discovery tries every device twice a second. */
#define DENIED_LOCATIONS 32
static pthread_mutex_t s_deniedLock = PTHREAD_MUTEX_INITIALIZER;
static char s_denied[DENIED_LOCATIONS][DEVICE_LOCATION_SIZE];
static int s_deniedCount;
static UsbApiAccessDeniedCallback s_deniedCallback;
static void *s_deniedContext;

void UsbApiSetAccessDeniedCallback(UsbApiAccessDeniedCallback callback, void *context)
{
    pthread_mutex_lock(&s_deniedLock);
    s_deniedCallback = callback;
    s_deniedContext = context;
    pthread_mutex_unlock(&s_deniedLock);
}

/* 1 the first time a location is seen denied; then 0. */
static int first_denial(const char *location)
{
    int first = 1;
    pthread_mutex_lock(&s_deniedLock);
    for (int i = 0; i < s_deniedCount && first; i++)
        if (strcmp(s_denied[i], location) == 0)
            first = 0;
    if (first && s_deniedCount < DENIED_LOCATIONS)
        snprintf(s_denied[s_deniedCount++], DEVICE_LOCATION_SIZE, "%s", location);
    UsbApiAccessDeniedCallback callback = first ? s_deniedCallback : NULL;
    void *context = s_deniedContext;
    pthread_mutex_unlock(&s_deniedLock);
    if (callback)
        callback(context, location);
    return first;
}

/* Says why a device could not be opened; a device this user may not open
 * is named with the udev rule once, then only at debug level. */
static void report_open_failure(struct usb_device *dev, int error, int accessOnly)
{
    char location[DEVICE_LOCATION_SIZE];
    device_location_of(dev, location, sizeof location);
    if ((error == EACCES || error == EPERM) && !first_denial(location))
        USBAPI_LOG_DEBUG("USB device at %s cannot be opened (%s)\n", location, strerror(error));
    else if (error == EACCES || error == EPERM)
        USBAPI_LOG_ERROR("USB device %04x:%04x at %s is on the bus but cannot be opened (%s): this user has no "
                         "access to it; install the udev rule " USBAPI_UDEV_RULE
                         " (scripts/install-deps.sh copies it to /etc/udev/rules.d) and plug the device in again\n",
                         dev->descriptor.idVendor, dev->descriptor.idProduct, location, strerror(error));
    else if (!accessOnly)
        USBAPI_LOG_ERROR("find_device open failed at %s (%s)\n", location, strerror(error));
}

char *read_device_serial_id(struct usb_device *dev)
{
    if (!dev)
        return NULL;
    usb_dev_handle *handle = usb_open(dev);
    if (!handle) {
        report_open_failure(dev, errno, 1);
        return NULL;
    }
    char *serial = read_opened_device_serial_id(handle);
    usb_close(handle);
    return serial;
}

static char fold_hex(char c) { return (c >= 'a' && c <= 'f') ? (char)(c - 'a' + 'A') : c; }

int matches_device_location(const char *location, struct usb_device *dev)
{
    if (!dev)
        return 0;
    if (!location)
        return 1;
    if (!isPotentiallySerialNumber(location) && strcmp(location, "Corvane_FF") != 0) {
        char own[DEVICE_LOCATION_SIZE];
        device_location_of(dev, own, sizeof own);
        return strcmp(location, own) == 0;
    }
    char *serial = read_device_serial_id(dev);
    if (!serial) {
        if (device_is_dfu_raw(dev))
            USBAPI_LOG_WARNING("read usb serial id failed while device is in DFU - control pipe stalled???? - probably "
                               "violation of the dfu state machine\n");
        return 0;
    }
    int equal = 1;
    for (size_t i = 0;; i++) {
        if (fold_hex(location[i]) != fold_hex(serial[i])) {
            equal = 0;
            break;
        }
        if (location[i] == '\0')
            break;
    }
    free(serial);
    return equal;
}

int device_is_dfu_raw(struct usb_device *dev)
{
    if (!is_corvane_device(dev) || dev->descriptor.bNumConfigurations < 1 || !dev->config)
        return 0;
    const struct usb_config_descriptor *config = &dev->config[0];
    if (config->bNumInterfaces != 1 || !config->interface || config->interface[0].num_altsetting != 1)
        return 0;
    const struct usb_interface_descriptor *alt = &config->interface[0].altsetting[0];
    return alt->bInterfaceNumber == 0 && alt->bInterfaceClass == 0xFE && alt->bInterfaceSubClass == 1;
}

int device_is_hci_raw(struct usb_device *dev)
{
    return is_corvane_device(dev) && dev->descriptor.idProduct == USBAPI_PID_HCI_OR_DFU && !device_is_dfu_raw(dev);
}

int device_is_dfu(device *dev) { return dev ? dev->is_dfu : 0; }

int device_hid_is_sfu(device *dev) { return dev ? dev->interrupt_ep[1] : 0; }

int interrupt_endpoint_found(device *dev, int ep)
{
    if (!dev)
        return 0;
    for (int i = 0; i < INTERRUPT_ENDPOINT_COUNT; i++)
        if (s_interruptEndpoints[i] == ep)
            return dev->interrupt_ep[i];
    return 0;
}

int bulk_endpoint_found(device *dev, int ep)
{
    if (!dev)
        return 0;
    for (int i = 0; i < BULK_ENDPOINT_COUNT; i++)
        if (s_bulkEndpoints[i] == ep)
            return dev->bulk_ep[i];
    return 0;
}

int device_open_count(void) { return s_openCount; }

/* ---------------------------------------------------------------- bus */

int device_init(void)
{
    if (!s_usb_inited) {
        usb_init();
        s_usb_inited = 1;
    }
    return 1;
}

unsigned device_rescan_generation(void) { return s_rescanGeneration; }

unsigned device_search_switches(void) { return s_searchSwitches; }

int device_rescan_usb(int reinit)
{
    if (reinit) {
        usb_init();
        s_usb_inited = 1;
    }
    for (int pass = 0; pass < RESCAN_PASSES; pass++) {
        usb_find_busses();
        int changes = usb_find_devices();
        /* Each search may free usb_device structs: walks in progress must stop. */
        s_rescanGeneration++;
        if (changes >= 0)
            return changes;
        usb_init();
    }
    return -1;
}

int device_location_present(const char *location)
{
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next)
            if (UsbCorvaneDeviceFilter(dev, NULL, NULL) && matches_device_location(location, dev))
                return 1;
    return 0;
}

int device_wait_for_location(const char *location, unsigned maxMs, int mustLeaveFirst)
{
    uint64_t start = UsbClockNowMs();
    int left = !mustLeaveFirst;
    for (;;) {
        uint64_t elapsed = UsbClockNowMs() - start;
        if (elapsed >= maxMs)
            return 0;
        uint64_t rest = maxMs - elapsed;
        UsbClockSleepMs((uint32_t)(rest < BUS_POLL_MS ? rest : BUS_POLL_MS));
        if (device_rescan_usb(0) <= 0)
            continue;
        if (device_location_present(location)) {
            if (left)
                return 1;
        } else {
            left = 1;
        }
    }
}

/* ---------------------------------------------------------------- opening */

static void set_endpoint_flags(device *d, const struct usb_interface_descriptor *alt)
{
    memset(d->interrupt_ep, 0, sizeof d->interrupt_ep);
    memset(d->bulk_ep, 0, sizeof d->bulk_ep);
    d->interrupt_in_packet = 0;
    if (!alt->endpoint)
        return;
    for (int e = 0; e < alt->bNumEndpoints; e++) {
        int address = alt->endpoint[e].bEndpointAddress;
        int type = alt->endpoint[e].bmAttributes & 3;
        if (type == USB_ENDPOINT_TYPE_BULK) {
            for (int i = 0; i < BULK_ENDPOINT_COUNT; i++)
                if (s_bulkEndpoints[i] == address)
                    d->bulk_ep[i] = 1;
        } else if (type == USB_ENDPOINT_TYPE_INTERRUPT) {
            for (int i = 0; i < INTERRUPT_ENDPOINT_COUNT; i++)
                if (s_interruptEndpoints[i] == address)
                    d->interrupt_ep[i] = 1;
            if (address == EP_INT_IN)
                d->interrupt_in_packet = alt->endpoint[e].wMaxPacketSize;
        }
    }
}

void altsetting_walk_begin(altsetting_walk *walk, struct usb_device *dev)
{
    walk->dev = dev;
    walk->configuration = 0;
    walk->interface = 0;
    walk->altsetting = -1;
    walk->alt = NULL;
}

int altsetting_walk_next(altsetting_walk *walk)
{
    struct usb_device *dev = walk->dev;
    walk->alt = NULL;
    if (!dev || !dev->config)
        return 0;
    walk->altsetting++;
    for (; walk->configuration < dev->descriptor.bNumConfigurations;
         walk->configuration++, walk->interface = 0, walk->altsetting = 0) {
        const struct usb_config_descriptor *config = &dev->config[walk->configuration];
        for (; config->interface && walk->interface < config->bNumInterfaces;
             walk->interface++, walk->altsetting = 0) {
            const struct usb_interface *intf = &config->interface[walk->interface];
            if (intf->altsetting && walk->altsetting < intf->num_altsetting) {
                walk->alt = &intf->altsetting[walk->altsetting];
                return 1;
            }
        }
    }
    return 0;
}

static const struct usb_interface_descriptor *altsetting_at(struct usb_device *dev, int c, int i, int a)
{
    if (!dev->config || c < 0 || c >= dev->descriptor.bNumConfigurations)
        return NULL;
    const struct usb_config_descriptor *config = &dev->config[c];
    if (!config->interface || i < 0 || i >= config->bNumInterfaces)
        return NULL;
    const struct usb_interface *intf = &config->interface[i];
    if (!intf->altsetting || a < 0 || a >= intf->num_altsetting)
        return NULL;
    return &intf->altsetting[a];
}

/* Opens dev and fills a handle for the given alternate setting. */
static device *open_device(struct usb_device *dev, int c, int i, int a)
{
    const struct usb_interface_descriptor *alt = altsetting_at(dev, c, i, a);
    if (!alt)
        return NULL;
    usb_dev_handle *handle = usb_open(dev);
    if (!handle) {
        report_open_failure(dev, errno, 0);
        return NULL;
    }
    device *d = calloc(1, sizeof *d);
    if (!d) {
        usb_close(handle);
        return NULL;
    }
    d->handle = handle;
    d->configuration = c;
    d->interface = i;
    d->altsetting = a;
    d->interface_number = alt->bInterfaceNumber;
    d->aux_interface = -1;
    d->vid = dev->descriptor.idVendor;
    d->pid = dev->descriptor.idProduct;
    d->is_dfu = device_is_dfu_raw(dev);
    set_endpoint_flags(d, alt);
    if (d->pid == USBAPI_PID_HCI_OR_DFU)
        usb_set_configuration(handle, dev->config[c].bConfigurationValue);
    s_openCount++;
    return d;
}

/* On Linux usbhid holds the HID interfaces and btusb the HCI interfaces (and
 * hands the controller to the system's Bluetooth stack); usbfs refuses to
 * claim an interface, to send class requests to it and to read its
 * endpoints while a kernel driver has it. Another program's claim ("usbfs")
 * is left alone. */
static void detach_kernel_driver(usb_dev_handle *handle, int interface)
{
    char driver[64] = "";
    if (usb_get_driver_np(handle, interface, driver, sizeof driver) < 0)
        return; /* no driver bound */
    driver[sizeof driver - 1] = '\0';
    if (strcmp(driver, "usbfs") == 0)
        return;
    int r = usb_detach_kernel_driver_np(handle, interface);
    if (r < 0)
        USBAPI_LOG_WARNING("could not detach kernel driver %s from interface %d: %d\n", driver, interface, r);
    else
        USBAPI_LOG_DEBUG("detached kernel driver %s from interface %d\n", driver, interface);
}

static int claim_interface(device *d)
{
    detach_kernel_driver(d->handle, d->interface_number);
    int r = usb_claim_interface(d->handle, d->interface_number);
    d->claimed = (r >= 0);
    return r;
}

static int alt_matches(const struct usb_interface_descriptor *alt, const int *classes, int nclasses, int subclass)
{
    int any = subclass == -1;
    for (int k = 0; k < nclasses; k++)
        any = any && classes[k] == -1;
    if (any)
        return 1;
    if (alt->bInterfaceSubClass != subclass)
        return 0;
    for (int k = 0; k < nclasses; k++)
        if (alt->bInterfaceClass == classes[k])
            return 1;
    return 0;
}

/* What a search does with a HID interface it finds: switch products the
 * library moves to HCI on its own (or every product when forced), or take
 * the interface as it is. */
enum { SEARCH_SWITCH_AUTO = 0, SEARCH_SWITCH_FORCED = 1, SEARCH_KEEP_MODE = -1 };

/* First device of the current bus list with an alternate setting of one of
 * the classes; see find_device_all. */
static device *find_device_classes(const int *classes, int nclasses, int subclass, int interface0Only, int forceSwitch,
                                   const char *location)
{
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
            if (!is_corvane_device(dev) || !matches_device_location(location, dev) || !dev->config)
                continue;
            int pid = dev->descriptor.idProduct;
            altsetting_walk w;
            for (altsetting_walk_begin(&w, dev); altsetting_walk_next(&w);) {
                const struct usb_interface_descriptor *alt = w.alt;
                if (interface0Only && alt->bInterfaceNumber != 0)
                    continue;
                if (is_dongle_pid(pid) && alt->bInterfaceNumber != DONGLE_INTERFACE)
                    continue;
                if (!alt_matches(alt, classes, nclasses, subclass))
                    continue;

                device *d = open_device(dev, w.configuration, w.interface, w.altsetting);
                if (!d)
                    return NULL;
                if (forceSwitch == SEARCH_KEEP_MODE) {
                    if (claim_interface(d) < 0) {
                        device_close(d);
                        return NULL;
                    }
                    return d;
                }
                if (forceSwitch || IsHIDreportsPIDAutoswitch(pid)) {
                    /* The device leaves the bus and comes back in HCI mode. */
                    claim_interface(d);
                    device_hid_to_hci(d);
                    device_close(d);
                    s_searchSwitches++;
                    /* Give it up to 1.5 s to leave and come back; the
                     * next search then finds it in HCI form. */
                    device_wait_for_location(location, SWITCH_SETTLE_MS, 1);
                    device_rescan_usb(1);
                    return NULL;
                }
                if (IsHIDreportsPID(pid)) {
                    /* The dongle: its HID interface stays unclaimed, but usbfs
                     * refuses class requests while usbhid holds it. */
                    detach_kernel_driver(d->handle, d->interface_number);
                    return d;
                }
                if (claim_interface(d) < 0) {
                    device_close(d);
                    return NULL;
                }
                return d;
            }
        }
    }
    return NULL;
}

device *find_device_all(int classA, int classB, int subclass, int interface0Only, int forceSwitch,
                        const char *location)
{
    const int classes[2] = { classA, classB };
    return find_device_classes(classes, 2, subclass, interface0Only, forceSwitch, location);
}

device *find_device(int classA, int classB, int subclass, int interface0Only, const char *location)
{
    return find_device_all(classA, classB, subclass, interface0Only, 0, location);
}

device *find_hid_device_as_is(const char *location)
{
    static const int classes[1] = { 3 };
    return find_device_classes(classes, 1, 0, 0, SEARCH_KEEP_MODE, location);
}

device *find_hci_device(int interface0Only, const char *location)
{
    /* Devices announce their HCI interface as wireless controller (0xE0) or
     * vendor specific (0xFF, also 0x00); every search for it accepts all. */
    static const int classes[3] = { 0xE0, 0xFF, 0x00 };
    return find_device_classes(classes, 3, 1, interface0Only, 0, location);
}

void device_iterate(UsbApiFilterCallback filter, UsbApiFoundCallback found, UsbApiOpenedCallback opened, void *user)
{
    struct usb_bus *busses = usb_get_busses();
    unsigned generation = s_rescanGeneration;
#define BUS_CHANGED() (usb_busses != busses || s_rescanGeneration != generation)

    for (struct usb_bus *bus = busses; bus; bus = bus->next) {
        struct usb_device *next;
        for (struct usb_device *dev = bus->devices; dev; dev = next) {
            if (BUS_CHANGED())
                return;
            next = dev->next;
            if (!is_corvane_device(dev))
                continue;
            filter_result result = { -1, 0, 0, 0 };
            if (!filter || !filter(dev, user, &result))
                continue;
            if (BUS_CHANGED())
                return;
            if (found) {
                char location[DEVICE_LOCATION_SIZE];
                device_location_of(dev, location, sizeof location);
                found(dev, location, user);
                if (BUS_CHANGED())
                    return;
            }
            if (!opened || result.configuration == -1)
                continue;

            int pid = dev->descriptor.idProduct;
            device *d = open_device(dev, result.configuration, result.interface, result.altsetting);
            if (!d) {
                if (altsetting_at(dev, result.configuration, result.interface, result.altsetting))
                    return; /* open failed (reported) */
                USBAPI_LOG_WARNING("filter chose no valid interface on device %s\n", dev->filename);
                continue;
            }
            d->interface_number = result.interface_number;
            if (is_dongle_pid(pid) && d->interface_number == 0) {
                USBAPI_LOG_WARNING("Incorrect interface specified for dobbin in audio mode\n");
                d->interface_number = DONGLE_INTERFACE;
            }
            if (claim_interface(d) < 0)
                /* Handed over anyway: the host often holds HID interfaces and
                 * discovery still needs the handle to read identities. */
                USBAPI_LOG_WARNING("claim: %s on interface %d (device %s)\n", usb_strerror(), d->interface_number,
                                   dev->filename);
            int aux = is_dongle_pid(pid) ? DONGLE_INTERFACE : 0;
            if (aux != d->interface_number) {
                detach_kernel_driver(d->handle, aux);
                if (usb_claim_interface(d->handle, aux) < 0)
                    USBAPI_LOG_WARNING("claim: %s on aux interface %d (device %d)\n", usb_strerror(), aux, dev->devnum);
                else
                    d->aux_interface = aux;
            }
            opened(d, user);
            if (BUS_CHANGED())
                return;
        }
    }
#undef BUS_CHANGED
}

/* A device that switched or detached itself has left the bus before it is
 * closed: its interfaces went with it, which is no fault. */
static int left_the_bus(int rc)
{
    return rc == -ENODEV || rc == -ENXIO;
}

void device_close(device *dev)
{
    if (!dev)
        return;
    if (!dev->was_reset) {
        int rc;
        if (dev->claimed && (rc = usb_release_interface(dev->handle, dev->interface_number)) < 0) {
            if (left_the_bus(rc))
                USBAPI_LOG_DEBUG("device_close: interface %d left the bus with its device\n", dev->interface_number);
            else
                USBAPI_LOG_ERROR("device_close usb_release_interface failed of interface %d\n", dev->interface_number);
        }
        if (dev->aux_interface >= 0 && (rc = usb_release_interface(dev->handle, dev->aux_interface)) < 0) {
            if (left_the_bus(rc))
                USBAPI_LOG_DEBUG("device_close: aux interface %d left the bus with its device\n", dev->aux_interface);
            else
                USBAPI_LOG_ERROR("device_close usb_release_interface failed %s on aux interface %d (device %d)\n",
                                 usb_strerror(), dev->aux_interface, dev->pid);
        }
    }
    usb_close(dev->handle);
    free(dev);
    s_openCount--;
}

int device_reset(device *dev)
{
    if (!dev || dev->was_reset)
        return -1;
    /* The device re-enumerates; the handle is good for nothing but closing. */
    dev->was_reset = 1;
    return usb_reset(dev->handle);
}

int device_switch(device *dev)
{
    (void)dev;
    return 0;
}

int device_claim(device *dev)
{
    (void)dev;
    return 0;
}

/* ---------------------------------------------------------------- transfers */

static int usable(device *dev) { return dev && dev->handle && !dev->was_reset; }

int device_control_read(device *dev, int request, int value, void *data, int length)
{
    if (!usable(dev))
        return -1;
    return usb_control_msg(dev->handle, USB_ENDPOINT_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, request, value,
                           dev->interface_number, data, length, USB_TIMEOUT_MS);
}

int device_control_write(device *dev, int request, int value, const void *data, int length)
{
    if (!usable(dev))
        return -1;
    return usb_control_msg(dev->handle, USB_ENDPOINT_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, request, value,
                           dev->interface_number, (char *)data, length, USB_TIMEOUT_MS);
}

#define HID_REPORT_SIZE 35
#define HID_SET_REPORT 0x09
#define HID_REPORT_TYPE_OUTPUT 0x0200

int device_hid_set_report(device *dev, int reportId, const void *data, int length)
{
    if (!usable(dev))
        return -1;
    char report[HID_REPORT_SIZE] = { 0 };
    const char *bytes = data;
    int size = length;
    if (length < HID_REPORT_SIZE) {
        if (length > 0)
            memcpy(report, data, (size_t)length);
        bytes = report;
        size = HID_REPORT_SIZE;
    }
    return usb_control_msg(dev->handle, USB_ENDPOINT_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE, HID_SET_REPORT,
                           HID_REPORT_TYPE_OUTPUT | reportId, dev->interface_number, (char *)bytes, size,
                           USB_TIMEOUT_MS);
}

int device_hci_output(device *dev, const void *packet, int length)
{
    if (!usable(dev))
        return -1;
    return usb_control_msg(dev->handle, USB_ENDPOINT_OUT | USB_TYPE_CLASS | USB_RECIP_DEVICE, 0, 0,
                           dev->interface_number, (char *)packet, length, USB_TIMEOUT_MS);
}

#define HCI_EVENT_MAX 257 /* code, length byte and up to 255 parameter bytes */

/* One interrupt read of exactly `length` bytes' room, tried twice (each
 * bounded by the time-out). */
static int hci_read(device *dev, unsigned char *buffer, int length)
{
    int r = usb_interrupt_read(dev->handle, EP_INT_IN, (char *)buffer, length, USB_TIMEOUT_MS);
    if (r < 0)
        r = usb_interrupt_read(dev->handle, EP_INT_IN, (char *)buffer, length, USB_TIMEOUT_MS);
    return r;
}

/* Controllers send an event in packets of the endpoint's size (16 bytes on
 * BlueCore) and no zero-length packet after an event that fills whole
 * packets, so a read asking for more than the event never ends before its
 * time-out (which drops what came). The first packet carries the length
 * header; the rest of the event is read with exactly its size. A stray
 * zero-length packet before an event is skipped. An event longer than the
 * buffer is read whole and given up (-EOVERFLOW), so the next read starts
 * at an event boundary. */
int device_hci_input(device *dev, void *buffer, int size)
{
    if (!usable(dev) || !buffer || size <= 0)
        return -1;
    unsigned char event[HCI_EVENT_MAX];
    int packet = dev->interrupt_in_packet > 0 ? dev->interrupt_in_packet : 64;
    if (packet > HCI_EVENT_MAX)
        packet = HCI_EVENT_MAX;
    int got = hci_read(dev, event, packet);
    if (got == 0)
        got = hci_read(dev, event, packet);
    if (got <= 0)
        return got;
    if (got >= 2) {
        int total = 2 + event[1];
        while (got < total && got % packet == 0) {
            int r = hci_read(dev, event + got, total - got);
            if (r <= 0) {
                USBAPI_LOG_ERROR("HCI event of %d bytes cut after %d bytes: %d\n", total, got, r);
                return r < 0 ? r : -EIO;
            }
            got += r;
        }
    }
    if (got > size) {
        USBAPI_LOG_ERROR("HCI event of %d bytes is longer than the buffer of %d\n", got, size);
        return -EOVERFLOW;
    }
    memcpy(buffer, event, (size_t)got);
    return got;
}

int device_interrupt_read(device *dev, int ep, void *buffer, int length, int timeoutMs)
{
    if (!usable(dev))
        return -1;
    return usb_interrupt_read(dev->handle, ep, buffer, length, timeoutMs);
}

int device_interrupt_write(device *dev, int ep, const void *buffer, int length)
{
    if (!usable(dev))
        return -1;
    return usb_interrupt_write(dev->handle, ep, (const char *)buffer, length, USB_TIMEOUT_MS);
}

int device_bulk_write(device *dev, int ep, const void *data, int length, int timeoutMs)
{
    if (!usable(dev) || (ep & USB_ENDPOINT_IN) || !bulk_endpoint_found(dev, ep))
        return -1;
    return usb_bulk_write(dev->handle, ep, (const char *)data, length, timeoutMs);
}

int device_bulk_read(device *dev, int ep, void *buffer, int length, int timeoutMs)
{
    if (!usable(dev) || !(ep & USB_ENDPOINT_IN) || !bulk_endpoint_found(dev, ep))
        return -1;
    return usb_bulk_read(dev->handle, ep, buffer, length, timeoutMs);
}

/* ---------------------------------------------------------------- mode commands */

#define SFU_REPORT_SIZE 1023

int device_sfu_to_mode(device *dev, int mode)
{
    char report[SFU_REPORT_SIZE] = { 0 };
    report[0] = 0x01;
    report[1] = 0x01; /* switch mode */
    report[2] = (char)mode;
    return device_interrupt_write(dev, EP_INT_OUT, report, SFU_REPORT_SIZE) == SFU_REPORT_SIZE;
}

int device_send_command_to_bulk_endpoint(device *dev, const char *command, int ep)
{
    if (!dev || !command || (ep & USB_ENDPOINT_IN) || !bulk_endpoint_found(dev, ep))
        return 0;
    return device_bulk_write(dev, ep, command, (int)strlen(command) + 1, USB_TIMEOUT_MS);
}

int device_hid_to_hci(device *dev)
{
    if (!dev)
        return 0;
    if (interrupt_endpoint_found(dev, EP_INT_OUT))
        return device_sfu_to_mode(dev, 0);
    if (bulk_endpoint_found(dev, EP_BULK0_OUT)) {
        device_bulk_write(dev, EP_BULK0_OUT, s_switchCommand, sizeof s_switchCommand, USB_TIMEOUT_MS);
        return 1;
    }
    device_hid_set_report(dev, 0, s_switchCommand, sizeof s_switchCommand);
    return 1;
}

int forceToHCI(const char *location)
{
    /* A HID-class device at the location is switched by the search itself. */
    device *hid = find_device_all(3, 3, 0, 0, 1, location);
    device_close(hid);
    for (int pass = 0; pass < FORCE_HCI_POLLS; pass++) {
        if (pass > 0)
            UsbClockSleepMs(FORCE_HCI_POLL_MS);
        device_rescan_usb(1);
        device *hci = find_hci_device(0, location);
        if (hci) {
            device_close(hci);
            return 1;
        }
    }
    return 0;
}
