// The device's serial link: attaching and detaching it, the headset
// operations that only the link carries, and the development routines
// that exercise it.
#include "devices/CVDevice.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "devices/CVEventHandler.h"
#include "usb/CVSerialConnection.h"
#include "usb/SerialPort.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// The speed-dial mode the PS-key test last read back, for the whole process.
std::atomic<int> g_testSpeedDialMode{CSRConfig::e_speedDialVoiceDial};

} // namespace

void VciLogDebugPrinter(const char*, ...) {}

template <typename Op> bool CVDevice::WithLink(Op op)
{
    std::shared_lock<std::shared_mutex> guard(m_linkLock);
    return m_serialLink && op(*m_serialLink);
}

CVDevice::SerialLinkParts CVDevice::TakeLinkLocked()
{
    m_linkForConfig.store(nullptr);
    // Waits until no call of the configuration uses the link.
    if (auto csr = GetCSRConfig())
        csr->SetSerialLink(nullptr);
    SerialLinkParts parts;
    parts.link = std::move(m_serialLink);
    parts.port = std::move(m_serialPort);
    return parts;
}

bool CVDevice::ConnectSerialPort(SerialPort* port, bool registerNotifications)
{
    SerialLinkParts fresh;
    fresh.port.reset(port);
    {
        std::unique_lock<std::shared_mutex> guard(m_linkLock);
        SerialLinkParts old = TakeLinkLocked();
        guard.unlock();
    } // the old link is deleted here, its reader waited for without the lock
    if (!fresh.port)
        return false;
    // The headset is asked for a while; nobody waits on the device meanwhile.
    fresh.link.reset(new CVSerialConnection(m_eventHandler, fresh.port.get(), registerNotifications));
    if (!fresh.link->IsConnected()) {
        CV_LOG_WARNING("No headset answered on serial port %s",
                       static_cast<const char*>(fresh.port->GetName().utf8_str()));
        return false;
    }
    SerialLinkParts replaced; // one another thread attached meanwhile
    {
        std::unique_lock<std::shared_mutex> guard(m_linkLock);
        replaced = TakeLinkLocked();
        m_serialLink = std::move(fresh.link);
        m_serialPort = std::move(fresh.port);
        m_linkForConfig.store(m_serialLink.get());
        // A configuration built from here on takes the link when it is built.
        if (auto csr = GetCSRConfig())
            csr->SetSerialLink(m_serialLink.get());
    }
    if (m_eventHandler)
        m_eventHandler->OnConnectionStateChange(this);
    return true;
}

bool CVDevice::DisconnectSerialPort()
{
    {
        std::unique_lock<std::shared_mutex> guard(m_linkLock);
        SerialLinkParts old = TakeLinkLocked();
        guard.unlock();
    }
    if (m_eventHandler)
        m_eventHandler->OnConnectionStateChange(this);
    return true;
}

bool CVDevice::IsConnectedBluetooth() const
{
    std::shared_lock<std::shared_mutex> guard(m_linkLock);
    return m_serialPort != nullptr;
}

// ---------------------------------------------------------------- headset operations

bool CVDevice::SetLocateOn()
{
    return WithLink([this](CVSerialConnection& link) {
        m_locateRunning.store(true);
        return link.SetLocateOn();
    });
}

bool CVDevice::SetLocateOff()
{
    return WithLink([this](CVSerialConnection& link) {
        m_locateRunning.store(false);
        return link.SetLocateOff();
    });
}

bool CVDevice::GetBatteryTalkTimeMinutes(unsigned int* minutes)
{
    if (!minutes)
        return false;
    return WithLink([minutes](CVSerialConnection& link) {
        unsigned short value = 0;
        const bool ok = link.GetBatteryTalkTimeMinutes(&value);
        *minutes = value;
        return ok;
    });
}

bool CVDevice::ReinitializeHeadsetRegistrations(bool registerNotifications)
{
    return WithLink(
        [=](CVSerialConnection& link) { return link.ReinitializeHeadsetRegistrations(registerNotifications); });
}

bool CVDevice::SetNoiseShieldOn()
{
    return WithLink([](CVSerialConnection& link) { return link.SetNoiseShieldOn(); });
}

bool CVDevice::SetNoiseShieldOff()
{
    return WithLink([](CVSerialConnection& link) { return link.SetNoiseShieldOff(); });
}

bool CVDevice::PlaySIN(unsigned int a, int b)
{
    return WithLink([=](CVSerialConnection& link) { return link.PlaySIN(static_cast<int>(a), b); });
}

bool CVDevice::EnableDSP(bool on)
{
    return WithLink([=](CVSerialConnection& link) { return link.EnableDSP(on); });
}

bool CVDevice::AnswerCall()
{
    return WithLink([](CVSerialConnection& link) { return link.AnswerCall(); });
}

bool CVDevice::EstablishConnection()
{
    return WithLink([](CVSerialConnection& link) { return link.EstablishConnection(); });
}

bool CVDevice::EndCall()
{
    return WithLink([](CVSerialConnection& link) { return link.HangUpCall(); });
}

bool CVDevice::RejectCall()
{
    return WithLink([](CVSerialConnection& link) { return link.RejectCall(); });
}

bool CVDevice::IsHeadsetCallInProgress()
{
    return WithLink([](CVSerialConnection& link) { return link.IsHeadsetCallInProgress(); });
}

bool CVDevice::GetHfpStates(CVDevice_eHSState* first, CVDevice_eHSState* second)
{
    if (!first || !second)
        return false;
    return WithLink([=](CVSerialConnection& link) {
        unsigned char a = 0, b = 0;
        const bool ok = link.GetHfpStates(&a, &b);
        *first = static_cast<CVDevice_eHSState>(a);
        *second = static_cast<CVDevice_eHSState>(b);
        return ok;
    });
}

bool CVDevice::DialPhoneNumber(const wxString& number, const uint8_t*)
{
    const wxScopedCharBuffer utf8 = number.utf8_str();
    return WithLink([&utf8](CVSerialConnection& link) {
        return link.DialPhoneNumber(utf8.data(), 0) && link.DialPhoneNumber(utf8.data(), 1);
    });
}

wxString CVDevice::GetHeadsetVersion()
{
    wxString version;
    WithLink([&version](CVSerialConnection& link) {
        unsigned len = 0;
        std::unique_ptr<unsigned char[]> bytes(link.GetHeadsetVersion(&len));
        if (!bytes)
            return false;
        // The headset sends its text in little-endian words.
        CVUtils_SwapBytesInPlace(bytes.get(), len);
        // Padding after the text is no part of it.
        const void* end = memchr(bytes.get(), 0, len);
        const size_t n = end ? static_cast<size_t>(static_cast<const unsigned char*>(end) - bytes.get()) : len;
        version = wxString::FromUTF8(reinterpret_cast<const char*>(bytes.get()), n);
        return true;
    });
    return version;
}

// ---------------------------------------------------------------- development routines

int CVDevice::TestSpeedDialMode() { return g_testSpeedDialMode.load(); }

bool CVDevice::RunTestPSKeyRW()
{
    // Under the link lock: the configuration writes over the link when one is attached.
    std::shared_lock<std::shared_mutex> guard(m_linkLock);
    return SpeedDialRound();
}

bool CVDevice::SpeedDialRound()
{
    auto csr = GetCSRConfig();
    if (!csr)
        return false;
    const int next =
        g_testSpeedDialMode.load() == CSRConfig::e_speedDialVoiceDial ? CSRConfig::e_speedDialStoredNumber
                                                                      : CSRConfig::e_speedDialVoiceDial;
    const bool written = csr->SetSpeedDialMode(static_cast<CSRConfig::eSpeedDialMode>(next));
    const int readBack = csr->GetSpeedDialMode();
    g_testSpeedDialMode.store(readBack);
    return written && readBack == next;
}

wxString CVDevice::RunTestPSKeyRW_Long()
{
    std::shared_lock<std::shared_mutex> guard(m_linkLock);
    auto csr = GetCSRConfig();
    return csr ? csr->GetStoredNumber() : wxString();
}

void CVDevice::RunTesting()
{
    for (int i = 0; i < 10; ++i)
        WithLink([](CVSerialConnection& link) { return link.RunTestLED(); });
    for (int i = 0; i < 9; ++i)
        WithLink([](CVSerialConnection& link) { return link.RunTestReadHSInternalData(); });
    // Each round over the link; it ends when the link is detached.
    for (;;) {
        std::shared_lock<std::shared_mutex> guard(m_linkLock);
        if (!m_serialLink)
            return;
        SpeedDialRound();
    }
}
