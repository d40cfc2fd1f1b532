// The serial-flash loop test on its own thread against a simulated flash.
#include "ConnectionSimFixture.h"
#include "usb/SerialFlashThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Waits in real time (the virtual clock runs on meanwhile) until pred holds.
template <class Pred>
bool waitFor(Pred pred)
{
    for (int i = 0; i < 60000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

} // namespace

class SerialFlashLoopSimTest : public SerialFlashSimTest {
protected:
    void SetUp() override
    {
        SerialFlashSimTest::SetUp();
        // Replies ready at once: every wait on the virtual clock costs a
        // real check that all threads are idle, and an iteration moves 8 MiB.
        flash->options().persist = false;
        flash->options().acceptMs = 0;
        flash->options().readMs = 0;
        flash->options().writeMs = 0;
        // The test thread takes its own USB lock.
        UsbApiFreeLock(lock);
        lock = nullptr;
    }
};

TEST_F(SerialFlashLoopSimTest, IterationsPassUntilStoppedAndFailOnABitError)
{
    SerialFlashThread pass(connection.get());
    ASSERT_EQ(pass.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(pass.Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(waitFor([&] { return pass.GetCompletedIterations() >= 2 || pass.Finished(); }));
    pass.RequestStop();
    pass.Wait();
    EXPECT_FALSE(pass.Failed()) << pass.GetLastMessage();
    EXPECT_GE(pass.GetCompletedIterations(), 2) << "block by block and all at once";
    EXPECT_EQ(flash->programmedOverData(), 0u);
    EXPECT_EQ(headset->mode(), usbsim::Mode::HID);

    flash->faults().flipBitAt = 0x345677;
    SerialFlashThread fail(connection.get());
    ASSERT_EQ(fail.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(fail.Run(), wxTHREAD_NO_ERROR);
    fail.Wait();
    EXPECT_TRUE(fail.Failed());
    EXPECT_EQ(fail.GetCompletedIterations(), 0);
    EXPECT_EQ(fail.GetLastMessage(), "ERROR: FAILED iteration 0");
}

TEST_F(SerialFlashLoopSimTest, ConnectionOwnsTheTestAndStopsItWhenItGoes)
{
    ASSERT_TRUE(connection->SerFlashLoopTest());
    ASSERT_TRUE(connection->SerFlashLoopTest()) << "a second start replaces the first";
    // A begun iteration runs to its end, so the flash sees at least one whole.
    ASSERT_TRUE(waitFor([&] { return connection->SerFlashLoopTestIterationsStarted() >= 1; }));
    connection.reset();

    // The test was stopped and joined by the connection's end: nothing sends
    // any more, and what was sent are whole iterations, each from its first
    // erase (block by block, or all at once) to the read of the last block.
    const std::vector<std::string> sent = commands();
    const auto count = [&](const std::string& command) { return std::count(sent.begin(), sent.end(), command); };
    const std::string lastRead = "sfusbread=7f0000,0";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), lastRead) << "the test ended inside an iteration";
    EXPECT_GE(count(lastRead), 1);
    EXPECT_EQ(count("sferase=0,40") + count("sferase=0,0"), count(lastRead)) << "an iteration was cut short";
}
