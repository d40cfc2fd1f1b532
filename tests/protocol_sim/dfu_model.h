// A DFU 1.0 device for the simulated headsets: the runtime interface of HCI
// mode (interface 2) and the loader of DFU mode (interface 0), with faults.
// It plugs into a usbsim::Device as two interface handlers.
#ifndef PROTOCOL_SIM_DFU_MODEL_H
#define PROTOCOL_SIM_DFU_MODEL_H

#include "usbsim.h"

#include <memory>
#include <vector>

namespace dfumodel {

struct Faults {
    int getStatusStallAfterBlock = -1; // GETSTATUS after block k stalls
    int dnloadStallAtBlock = -1;       // DNLOAD of block k stalls (dfuERROR)
    int errorStatusAfterBlock = -1;    // GETSTATUS after block k: errWRITE, dfuERROR
    int unplugAtBlock = -1;            // the device drops off the bus on DNLOAD of block k
    bool errorOnEntry = false;         // the loader starts in dfuERROR
    bool finalDnloadStalls = false;    // the empty DNLOAD stalls
    bool rejectImage = false;          // manifestation fails with errFIRMWARE
    uint32_t manifestExtraMs = 0;      // manifestation takes this much longer than announced
    bool runtimeStatusStalls = false;  // the runtime interface stalls GETSTATUS
};

struct Timing {
    uint32_t blockBusyMs = 0;          // per block: dfuDNBUSY for this long (0: answers at once)
    uint32_t manifestMs = 3000;        // announced in the status before the empty block
};

struct Counters {
    int dnloads = 0;                   // DNLOAD requests in DFU mode, the empty one included
    int getStatus = 0;                 // GETSTATUS requests in DFU mode
    uint64_t busyMs = 0;               // dfuDNBUSY time the device announced
    int manifestations = 0;
};

class Model {
public:
    // Attaches the model to a device.
    static std::shared_ptr<Model> attach(usbsim::Device &device);

    Faults faults;
    Timing timing;
    Counters counters;
    // The image of the last successful manifestation (the firmware now on the device).
    std::vector<uint8_t> firmware;
    // Blocks received in the current download.
    std::vector<uint8_t> received;
    int state = 2;
    int status = 0;
    int runtimeState = 0;
    int nextBlock = 0;
    int lastBlock = -1;
    int busyPolls = 0;
    uint64_t busyUntil = 0;
    uint64_t manifestDone = 0;
};

} // namespace dfumodel

#endif
