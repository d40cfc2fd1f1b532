/*
 * Turns headset operations into framed commands or raw text lines and sends them through one
 * reader thread. Most operations pack a little-endian payload and call Command(), which tags it,
 * sends it through SendCommandSerial() and judges the response. Call operations go through
 * PostMessage() first, while tones and DSP texts bypass framing through SendText(). m_commandLock
 * is held for a whole exchange, so framed commands, raw bytes and the stopping of the reader take
 * turns. m_thread must be set before anything can be sent; once it is null, sends fail at once.
 */
#include "usb/CVSerialConnection.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "usb/SerialPort.h"
#include "usbclock.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Payload = std::vector<unsigned char>;

// Appends the low 16 bits of value, low byte first: 0x6E00 becomes 00 6E. Higher bits are dropped.
void PutLE(Payload& p, unsigned value)
{
    p.push_back(static_cast<unsigned char>(value));
    p.push_back(static_cast<unsigned char>(value >> 8));
}

// Lets a unique_ptr free the response through VciResponse_delete, so the early returns below need
// no cleanup of their own.
struct ResponseDeleter {
    void operator()(VciResponse* r) const { VciResponse_delete(r); }
};
using Response = std::unique_ptr<VciResponse, ResponseDeleter>;

} // namespace

CVSerialConnection::CVSerialConnection(CVEventHandler* handler, SerialPort* port, bool registerNotifications,
                                       unsigned responseTimeoutMs)
{
    if (!port)
        return;
    auto* thread = new CVSerialConnectionThread(handler, port, responseTimeoutMs);
    // A thread that did not start has nothing to wait for, so it is deleted directly instead of
    // going through StopReader().
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        delete thread;
        return;
    }
    // The reader must be published before the reset, because SendCommandSerial() refuses every
    // command while m_thread is null.
    m_thread = thread;
    if (!ResetHeadsetVCI(true, true)) {
        CV_LOG_WARNING("serial link: the headset on %s did not answer the reset",
                       static_cast<const char*>(port->GetName().utf8_str()));
        // Clears m_thread again, which is what makes IsConnected() false after an unanswered
        // reset.
        StopReader();
        return;
    }
    // The results of the LED commands and the registrations are not checked here: once the reset
    // was answered, a failure in them does not take the link down.
    ConfigureLED(0, 0, 0, 4095, 1, 0);
    UsbClockSleepMs(kLedPauseMs);
    ConfigureLED(0, 0, 0, 0, 0, 1);
    ConfigureLED(0, 0, 0, 0, 0, 0);
    InitHeadsetRegistrations(registerNotifications);
}

CVSerialConnection::~CVSerialConnection() { StopReader(); }

void CVSerialConnection::StopReader()
{
    // A command in progress ends first; later ones find no reader. The
    // reader is stopped outside the command lock.
    CVSerialConnectionThread* thread;
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        // The exchange hands the pointer to one caller only, so a second call, such as the
        // destructor's after a failed reset, finds null and does nothing.
        thread = m_thread.exchange(nullptr);
    }
    if (!thread)
        return;
    // The stop request has to come before Wait(), which blocks until the thread has ended; only
    // then may the object be deleted.
    thread->RequestStop();
    thread->Wait();
    delete thread;
}

bool CVSerialConnection::IsConnected()
{
    CVSerialConnectionThread* thread = m_thread.load();
    return thread && thread->IsReading();
}

size_t CVSerialConnection::PendingRxBytes()
{
    CVSerialConnectionThread* thread = m_thread.load();
    return thread ? thread->PendingRxBytes() : 0;
}

void CVSerialConnection::SetResponseTimeoutMs(unsigned ms)
{
    if (CVSerialConnectionThread* thread = m_thread.load())
        thread->SetResponseTimeoutMs(ms);
}

// fetch_add returns the old tag, so 1 is added again to get the new one: 0xFEED gives 0xFEEE.
// Simultaneous callers get different tags, and after 0xFFFF the count wraps to 0.
uint16_t CVSerialConnection::GetNextClientTag() { return static_cast<uint16_t>(m_lastTag.fetch_add(1) + 1); }

// ---------------------------------------------------------------- sending

bool CVSerialConnection::SendCommandSerial(const VciCommand* command, VciResponse** response)
{
    std::lock_guard<std::mutex> guard(m_commandLock);
    CVSerialConnectionThread* thread = m_thread.load();
    if (!thread || !command || !response) {
        // The command is consumed on failure too, so a caller must not touch it after this call
        // whatever the result.
        VciCommand_delete(const_cast<VciCommand*>(command));
        return false;
    }
    return thread->SendCommand(command, response);
}

bool CVSerialConnection::SendRawBytesSerial(const unsigned char* data, unsigned len)
{
    // Takes the same lock as framed commands, so raw bytes cannot land in the middle of an
    // exchange. No response is handed back.
    std::lock_guard<std::mutex> guard(m_commandLock);
    CVSerialConnectionThread* thread = m_thread.load();
    return thread && thread->SendRawBytes(data, len);
}

bool CVSerialConnection::SendText(const char* text)
{
    // strlen leaves out the terminating zero, so the last byte sent is the carriage return that
    // ends each text below.
    return SendRawBytesSerial(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(strlen(text)));
}

bool CVSerialConnection::Command(int type, const unsigned char* payload, unsigned length, VciResponse** kept)
{
    // Cleared first, so that the early returns leave the caller with null rather than an unset
    // pointer.
    if (kept)
        *kept = nullptr;
    unsigned char* copy = nullptr;
    if (length) {
        copy = static_cast<unsigned char*>(CVUtils_alloc(length));
        if (!copy)
            return false;
        memcpy(copy, payload, length);
    }
    VciCommand* command = VciCommand_new(type, GetNextClientTag(), copy, length);
    if (!command)
        return false;
    VciResponse* raw = nullptr;
    // The return value is not used: success is judged from the response, and raw stays null if
    // nothing was sent.
    SendCommandSerial(command, &raw);
    Response response(raw);
    const bool ok = VciResponse_IsOK(response.get());
    // A refused command's response is handed over as well, because WritePSKeyBytes() needs its
    // return code. The caller then owns it.
    if (kept)
        *kept = response.release();
    return ok;
}

// ---------------------------------------------------------------- PS keys

unsigned char* CVSerialConnection::ReadPSKeyBytes(unsigned address, unsigned* length)
{
    if (!length)
        return nullptr;
    // The same variable carries the expected length in and the read length out, so it is saved
    // before being zeroed for the failure paths.
    const unsigned expected = *length;
    *length = 0;
    // The protocol counts words, so an odd length is rounded up: 5 bytes ask for 3 words, and an
    // answer of up to 6 bytes is accepted. The limit of 255 words keeps the count within its
    // single payload byte.
    const unsigned words = (expected + 1) / 2;
    if (address > 0xFFFF || words > 255)
        return nullptr;
    // Address low byte first, then the word count and a zero: address 0x1234 with 3 words is 34 12
    // 03 00.
    const unsigned char payload[4] = {static_cast<unsigned char>(address), static_cast<unsigned char>(address >> 8),
                                      static_cast<unsigned char>(words), 0};
    VciResponse* raw = nullptr;
    const bool ok = Command(e_vciCmd_ReadPSKey, payload, sizeof payload, &raw);
    Response response(raw);
    if (!ok)
        return nullptr;
    const unsigned got = VciResponse_GetNumPayloadBytes(response.get());
    if (got > 2 * words) {
        CV_LOG_WARNING("serial link: PS key 0x%04X answered with %u bytes, %u asked for", address, got, 2 * words);
        return nullptr;
    }
    // An empty answer still yields a non-null array with length 0, so null means failure. The
    // caller releases it with delete[].
    unsigned char* bytes = new unsigned char[got ? got : 1];
    if (got)
        memcpy(bytes, response->payload, got);
    *length = got;
    return bytes;
}

// Sends the index followed by the value as whole words with their bytes swapped. If the headset
// answers that it needs a power cycle, the method restarts it and calls itself once more, which
// can block the caller for over ten seconds.
bool CVSerialConnection::WritePSKeyBytes(unsigned index, unsigned base, const unsigned char* data, unsigned length,
                                         bool retry)
{
    if (!data && length)
        return false;
    if (index >= kUserKeyCount) {
        CV_LOG_WARNING("serial link: user key %u is beyond the %u user keys; not written", index, kUserKeyCount);
        return false;
    }
    // Rounds up to an even length: 3 bytes become 4, which makes a payload of 6 with the two index
    // bytes.
    const unsigned padded = (length + 1) & ~1u;
    Payload payload;
    PutLE(payload, index);
    payload.resize(2 + padded);
    if (length && !CVUtils_SwapBytesWithWordZeroPadding(payload.data() + 2, padded, data, length))
        return false;
    VciResponse* raw = nullptr;
    const bool ok = Command(e_vciCmd_WritePSKey, payload.data(), static_cast<unsigned>(payload.size()), &raw);
    Response response(raw);
    if (ok)
        return true;
    // Other refusals, and a missing response, are final; a power cycle is spent only on the return
    // code that asks for one.
    if (!retry || !response || VciResponse_GetReturnCode(response.get()) != e_vciReturn_NeedsPowerCycle)
        return false;
    if (!PowerCycle())
        return false;
    // Passing false for retry limits the recursion to this one extra attempt.
    return WritePSKeyBytes(index, base, data, length, false);
}

// ---------------------------------------------------------------- commands

bool CVSerialConnection::ResetHeadsetVCI(bool a, bool b)
{
    // a is bit 0 and b is bit 1, so the reset sent at construction carries 3.
    const unsigned char payload[2] = {static_cast<unsigned char>((a ? 1 : 0) + 2 * (b ? 1 : 0)), 0};
    return Command(e_vciCmd_Reset, payload, sizeof payload);
}

bool CVSerialConnection::ConfigureLED(unsigned short v1, unsigned short v2, unsigned short v3, unsigned short v4,
                                      unsigned short v5, unsigned short v6)
{
    Payload payload;
    // Six words make 12 bytes; a value of 4095 goes out as FF 0F.
    for (unsigned short v : {v1, v2, v3, v4, v5, v6})
        PutLE(payload, v);
    return Command(e_vciCmd_ConfigureLED, payload.data(), static_cast<unsigned>(payload.size()));
}

bool CVSerialConnection::InitHeadsetRegistrations(bool registerNotifications)
{
    bool ok = true;
    // The second registration is not sent if the first fails. When none are wanted, nothing is
    // sent and the result, also kept in m_registered, is true.
    if (registerNotifications)
        ok = RegisterNotification(0x6000, 0xFF00, false) && RegisterNotification(0x6E00, 0xFF00, false);
    m_registered.store(ok);
    return ok;
}

bool CVSerialConnection::ReinitializeHeadsetRegistrations(bool registerNotifications)
{
    // The registrations are attempted only after an answered reset; if the reset fails,
    // m_registered keeps its earlier value.
    return ResetHeadsetVCI(true, true) && InitHeadsetRegistrations(registerNotifications);
}

unsigned char* CVSerialConnection::GetHeadsetVersion(unsigned* len)
{
    if (len)
        *len = 0;
    if (!len)
        return nullptr;
    VciResponse* raw = nullptr;
    const bool ok = Command(e_vciCmd_GetVersion, nullptr, 0, &raw);
    Response response(raw);
    if (!ok)
        return nullptr;
    const unsigned n = VciResponse_GetNumPayloadBytes(response.get());
    unsigned char* bytes = new unsigned char[n ? n : 1];
    if (n) {
        memcpy(bytes, response->payload, n);
        // The payload is held with the bytes of each word swapped, so swapping again restores the
        // order of arrival.
        CVUtils_SwapBytesInPlace(bytes, n); // as the bytes arrived
    }
    *len = n;
    return bytes;
}

bool CVSerialConnection::PowerCycle()
{
    if (!PostEvent(e_hsEvent_PowerCycle))
        return false;
    // Reached only if the headset accepted the event. The wait blocks the calling thread but does
    // not hold the command lock, so other threads can still send.
    UsbClockSleepMs(kPowerCycleWaitMs);
    return true;
}

bool CVSerialConnection::PostMessage(CVDevice_eHSEvent event, const unsigned char* data, unsigned len,
                                     unsigned char value)
{
    uint16_t id = 0;
    // The data is counted in words, so an odd length is refused rather than padded; zero length
    // with null data is fine.
    if (!CVDevice_GetHSEventID(nullptr, event, &id) || len % 2 || (len && !data))
        return false;
    Payload payload;
    PutLE(payload, id);
    payload.push_back(static_cast<unsigned char>(len / 2));
    payload.push_back(value);
    // Four header bytes (event id, word count, value) come before the data: 6 data bytes give a
    // count of 3 and a payload of 10. The data comes in high byte first and is swapped below.
    payload.resize(4 + len);
    if (len && !CVUtils_SwapBytesWithWordZeroPadding(payload.data() + 4, len, data, len))
        return false;
    return Command(e_vciCmd_PostMessage, payload.data(), static_cast<unsigned>(payload.size()));
}

bool CVSerialConnection::CancelMessage(CVDevice_eHSEvent event)
{
    uint16_t id = 0;
    if (!CVDevice_GetHSEventID(nullptr, event, &id))
        return false;
    Payload payload;
    PutLE(payload, id);
    return Command(e_vciCmd_CancelMessage, payload.data(), static_cast<unsigned>(payload.size()));
}

bool CVSerialConnection::RegisterNotification(unsigned short id, unsigned short mask, bool flag)
{
    Payload payload;
    PutLE(payload, id);
    PutLE(payload, mask);
    // Id and mask are followed by a zero byte and the flag: 0x6E00, 0xFF00 and false give 00 6E 00
    // FF 00 00.
    payload.push_back(0);
    payload.push_back(flag ? 1 : 0);
    return Command(e_vciCmd_RegisterNotification, payload.data(), static_cast<unsigned>(payload.size()));
}

bool CVSerialConnection::CancelNotification(unsigned short id, unsigned short mask)
{
    Payload payload;
    PutLE(payload, id);
    PutLE(payload, mask);
    return Command(e_vciCmd_CancelNotification, payload.data(), static_cast<unsigned>(payload.size()));
}

bool CVSerialConnection::ReadHeadsetInternalData(eHeadsetInternalDataType kind, unsigned short* value)
{
    if (!value)
        return false;
    const unsigned char payload[2] = {static_cast<unsigned char>(kind), 0};
    VciResponse* raw = nullptr;
    const bool ok = Command(e_vciCmd_ReadInternalData, payload, sizeof payload, &raw);
    Response response(raw);
    // Both bytes must be present before they are read. The high byte comes first: 0F 3C gives
    // 0x0F3C, or 3900.
    if (!ok || VciResponse_GetNumPayloadBytes(response.get()) < 2)
        return false;
    *value = static_cast<unsigned short>(response->payload[0] << 8 | response->payload[1]);
    return true;
}

bool CVSerialConnection::ChangeHeadsetFriendlyName(const char* name)
{
    if (!name)
        return false;
    const size_t n = strlen(name);
    if (n > kMaxFriendlyNameBytes)
        return false;
    // Counts the name plus one or two zero bytes, chosen so that the count byte and what follows
    // fill whole words. A name of 4 bytes gives count 5 and a payload of 6; one of 5 gives count 7
    // and a payload of 8.
    const size_t count = n % 2 == 0 ? n + 1 : n + 2;
    Payload payload(count + 1, 0);
    payload[0] = static_cast<unsigned char>(count);
    memcpy(payload.data() + 1, name, n);
    return Command(e_vciCmd_ChangeFriendlyName, payload.data(), static_cast<unsigned>(payload.size()));
}

// ---------------------------------------------------------------- headset operations

bool CVSerialConnection::AnswerCall() { return PostEvent(e_hsEvent_AnswerCall); }
bool CVSerialConnection::RejectCall() { return PostEvent(e_hsEvent_RejectCall); }
bool CVSerialConnection::HangUpCall() { return PostEvent(e_hsEvent_HangUpCall); }
bool CVSerialConnection::HeadsetMuteOutput() { return PostEvent(e_hsEvent_MuteOutput); }
bool CVSerialConnection::HeadsetUnmuteOutput() { return PostEvent(e_hsEvent_UnmuteOutput); }
bool CVSerialConnection::SetNoiseShieldOn() { return PostEvent(e_hsEvent_NoiseShieldOn); }
bool CVSerialConnection::SetNoiseShieldOff() { return PostEvent(e_hsEvent_NoiseShieldOff); }
bool CVSerialConnection::EstablishConnection() { return PostEvent(e_hsEvent_EstablishConnection); }

bool CVSerialConnection::DialPhoneNumber(const char* number, int flag)
{
    if (!number)
        return false;
    const size_t n = strlen(number);
    // Word 0: the digit count + 1; a word per digit; a zero word.
    std::vector<unsigned char> data;
    // Words are built high byte first, since PostMessage() swaps them. "123" becomes the words 4,
    // 0x31, 0x32, 0x33 and 0, 10 bytes in all, so the length is even as PostMessage() requires.
    data.push_back(static_cast<unsigned char>((n + 1) >> 8));
    data.push_back(static_cast<unsigned char>(n + 1));
    for (size_t i = 0; i < n; ++i) {
        data.push_back(0);
        data.push_back(static_cast<unsigned char>(number[i]));
    }
    data.push_back(0);
    data.push_back(0);
    return PostMessage(flag ? e_hsEvent_DialNumberFlagged : e_hsEvent_DialNumber, data.data(),
                       static_cast<unsigned>(data.size()), 0);
}

bool CVSerialConnection::SelectDestination(int) { return false; }

bool CVSerialConnection::GetVolumeLevel(unsigned short* level)
{
    // Zeroed first so that a failed query leaves 0; a null pointer is refused by
    // ReadHeadsetInternalData().
    if (level)
        *level = 0;
    return ReadHeadsetInternalData(e_internalData_VolumeLevel, level);
}

bool CVSerialConnection::GetHfpStates(unsigned char* first, unsigned char* second)
{
    if (!first || !second)
        return false;
    *first = *second = 0;
    // One word carries both states, the first in its high byte: 0x03FF gives 3 and 255.
    unsigned short states = 0;
    if (!ReadHeadsetInternalData(e_internalData_HfpStates, &states))
        return false;
    *first = static_cast<unsigned char>(states >> 8);
    *second = static_cast<unsigned char>(states);
    return true;
}

bool CVSerialConnection::GetBatteryMillivolts(unsigned short* millivolts)
{
    if (millivolts)
        *millivolts = 0;
    return ReadHeadsetInternalData(e_internalData_BatteryMillivolts, millivolts);
}

bool CVSerialConnection::GetBatteryTalkTimeMinutes(unsigned short* minutes)
{
    if (minutes)
        *minutes = 0;
    return ReadHeadsetInternalData(e_internalData_BatteryTalkTimeMinutes, minutes);
}

bool CVSerialConnection::IsHeadsetCallInProgress()
{
    unsigned char first = 0, second = 0;
    // States that cannot be read count as a call in progress, so a failed query is never mistaken
    // for an idle headset.
    if (!GetHfpStates(&first, &second))
        return true;
    // Both 0 and 255 count as idle; any other value in either state means a call.
    auto idle = [](unsigned char state) { return state == 0 || state == 255; };
    return !idle(first) || !idle(second);
}

bool CVSerialConnection::SetLocateOn()
{
    // The three lines must go out in this order, and the first failed send ends the sequence. Raw
    // text brings back no response to wait for, so fixed pauses separate the lines.
    if (!SendText("@dsp=1\r"))
        return false;
    UsbClockSleepMs(kRawTextPauseMs);
    if (!SendText("rmp=7,6,-30,0,10,6\r"))
        return false;
    UsbClockSleepMs(kRawTextPauseMs);
    return SendText("swp=6,1500,3500,1,-10,6\r");
}

bool CVSerialConnection::SetLocateOff() { return SendText("nop=6\r"); }

bool CVSerialConnection::PlayRingtone(int tone)
{
    if (!SendText("@dsp=1\r"))
        return false;
    UsbClockSleepMs(kRawTextPauseMs);
    char text[32];
    // The longest int takes 11 characters, so the text needs at most 19 bytes with its terminator.
    snprintf(text, sizeof text, "@tone=%i\r", tone);
    return SendText(text);
}

bool CVSerialConnection::PlaySIN(int a, int b)
{
    char text[48];
    snprintf(text, sizeof text, "SIN=6,%d,%d,6\r", a, b);
    return SendText(text);
}

bool CVSerialConnection::EnableDSP(bool on) { return SendText(on ? "@dsp=1\r" : "@dsp=0\r"); }

bool CVSerialConnection::RunTestLED()
{
    for (int i = 0; i < 6; ++i)
        UsbClockSleepMs(1000);
    return true;
}

bool CVSerialConnection::RunTestReadHSInternalData()
{
    unsigned len = 0;
    // The array form of unique_ptr matches the new[] in GetHeadsetVersion(). An empty version also
    // passes, because the pointer is then still non-null.
    std::unique_ptr<unsigned char[]> version(GetHeadsetVersion(&len));
    return version != nullptr;
}
