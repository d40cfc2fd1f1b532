// Replies of the caller-ID service come from the network: reading a member
// of any body must never crash, throw, leak or hang (a body nested deeper
// than the parser's stack allows is refused before parsing). And a request
// body the client writes must read back to the very value it quoted.
#include "backend/CallerIDReply.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* member : {"xuvbin", "device_id", "md5sum_match"}) {
        std::string value = "unchanged", error;
        const CallerIDReplyMember result = ReadCallerIDReplyMember(text, size, member, &value, &error);
        if (result != CallerIDReplyMember::Found && value != "unchanged")
            std::abort();
        if (result == CallerIDReplyMember::NotJson && error.empty())
            std::abort();
    }

    const std::string quoted(text, size);
    const std::string body = "{\"device_id\":" + CallerIDJsonString(quoted.c_str()) + "}";
    std::string value;
    const CallerIDReplyMember result = ReadCallerIDReplyMember(body.data(), body.size(), "device_id", &value, nullptr);
    if (result == CallerIDReplyMember::Missing)
        std::abort();
    if (result == CallerIDReplyMember::Found && value != quoted.c_str())
        std::abort();
    return 0;
}
