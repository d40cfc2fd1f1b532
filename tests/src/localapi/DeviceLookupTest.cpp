// The local API's device lookup over the device list of a simulated bus:
// by "deviceId", else by the serial form of "btAddr", else by the address.
#include "localapi/MongooseThread.h"

#include "DevicesListFixture.h"

namespace {

// Both serials differ only in the last hex digit, so a lookup that matched just a prefix would
// return the wrong headset in some of the cases.
const char* kSerialA = "Corvane_00025B0A1B2C";
const char* kSerialB = "Corvane_00025B0A1B2D";

class DeviceLookupTest : public DevicesListTest {
protected:
    CVDevice* Lookup(MongooseThread& server, const char* query)
    {
        QueryParams params(100);
        MongooseThread::GetRequestParams(query, params);
        CVDeviceHandles handles = server.getDevice(params);
        // The three handles must be set together or be null together, so a partly filled result
        // fails here even when the device pointer is the expected one.
        EXPECT_EQ(handles.device.get() == nullptr, handles.connection.get() == nullptr) << query;
        EXPECT_EQ(handles.device.get() == nullptr, handles.utils.get() == nullptr) << query;
        return handles.device.get();
    }
};

TEST_F(DeviceLookupTest, ByDeviceIdThenSerialFormThenAddress)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    plug(vorn, kSerialA);
    plug(vorn, kSerialB);
    scan();
    ASSERT_EQ((std::vector<std::string>{kSerialA, kSerialB}), listedIds());
    CVObjPtr<CVDevice> a = manager->Info().GetDevice(0);
    CVObjPtr<CVDevice> b = manager->Info().GetDevice(1);
    const std::string addressA(a->GetBTAddressForCorvane().utf8_str().data());
    const std::string addressB(b->GetBTAddressForCorvane().utf8_str().data());
    // Six pairs of hex digits and five colons make 12 + 5 = 17 characters.
    ASSERT_EQ(addressA.size(), 17u);

    MongooseThread server(manager.get(), wxString(), nullptr, nullptr, nullptr);
    const std::string upperA = "btAddr=00:02:5B:0A:1B:2C"; // the serial's own digits
    // Each row pairs a query with the device it must find. When both parameters are given, a known
    // deviceId wins over the address, and an unknown one falls through to it. Queries that match
    // nothing, the empty one included, give null.
    struct Case {
        std::string query;
        CVDevice* expected;
    } cases[] = {
        {std::string("deviceId=") + kSerialA, a.get()},
        {std::string("deviceId=") + kSerialB, b.get()},
        {upperA, a.get()},
        {"btAddr=" + addressB, b.get()},
        {"deviceId=Corvane_FFFFFFFFFFFF&btAddr=" + addressB, b.get()},
        {std::string("deviceId=") + kSerialA + "&btAddr=" + addressB, a.get()},
        {"", nullptr},
        {"btAddr=", nullptr},
        {"btAddr=00:00:00:00:00:01", nullptr},
        {"deviceId=Corvane_FFFFFFFFFFFF", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lookup(server, c.query.c_str()), c.expected) << c.query;
}

} // namespace
