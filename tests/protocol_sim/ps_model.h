// The PS store of a simulated headset in HCI mode, reached by BCCMD inside
// HCI vendor commands (class request 0x20/0 on interface 0) with the answer
// as an HCI event on interrupt IN 0x81. Faults for the host's retry paths.
#ifndef PROTOCOL_SIM_PS_MODEL_H
#define PROTOCOL_SIM_PS_MODEL_H

#include "usbsim.h"

#include <map>
#include <memory>
#include <vector>

namespace psmodel {

struct Faults {
    int staleAnswersFirst = 0;   // before the answer: N answers carrying an older sequence number
    int unrelatedEventsFirst = 0; // before the answer: N other HCI events
    bool endlessUnrelated = false; // only other HCI events, for ever
    int truncateNext = 0;        // the next N answers carry 1 payload byte
    int badStatusNext = 0;       // the next N answers have status 8 (error); -1: always
    int shortDataNext = 0;       // the next N PS get answers carry half the words
    bool silent = false;         // no answer at all
    bool getFails = false;       // every PS get answers with status 8 (size reads still work)
    int nextRepeatsAt = -1;      // the next key after this key is the key itself (a broken store walk)
};

class Model {
public:
    static std::shared_ptr<Model> attach(usbsim::Device &device);

    std::map<uint16_t, std::vector<uint16_t>> keys;
    Faults faults;
    int requests = 0;                   // BCCMD frames received
    std::vector<uint16_t> sequences;    // their sequence numbers
    std::map<std::pair<uint16_t, uint16_t>, int> exchanges; // frames per (type, varid)
};

} // namespace psmodel

#endif
