// Facts about the computer the program runs on: seven texts (vendor, model,
// serial number, operating system, architecture, system version, USB driver
// version) and a small XML report of the operating system, the Bluetooth
// stack and the communication clients. One implementation per platform
// fills the facts; Create() makes this platform's.
#ifndef SYSTEMCONFIG_H
#define SYSTEMCONFIG_H

#include <wx/string.h>

class TiXmlDocument;

class SystemConfig {
public:
    SystemConfig();
    virtual ~SystemConfig();
    SystemConfig(const SystemConfig&) = delete;
    SystemConfig& operator=(const SystemConfig&) = delete;

    // A new object of this platform's kind, not yet filled.
    static SystemConfig* Create();

    // Fills the facts; true when every fact but the serial number is known.
    virtual bool InitHWSWConfig() = 0;
    virtual wxString GetBtStackType() = 0;
    // A new array of new names (the caller deletes each and the array), or
    // null with a count of 0.
    virtual wxString** GetCommunicationClientNames(unsigned int* count) = 0;

    wxString GetVendor() const { return m_vendor; }
    wxString GetModel() const { return m_model; }
    // Never filled on any platform: the machine's serial number is not read.
    wxString GetSerialNumber() const { return m_serialNumber; }
    wxString GetOperatingSystem() const { return m_operatingSystem; }
    wxString GetArchitecture() const { return m_architecture; }
    wxString GetSystemVersion() const { return m_systemVersion; }
    wxString GetUSBDriverVersion() const { return m_usbDriverVersion; }

    // A new document (the caller deletes it), without declaration:
    // <SystemConfig><OS/><BluetoothStack/><CommunicationClients/></SystemConfig>
    // with the toolkit's description of the operating system, the Bluetooth
    // stack and one "CommunicationClient" per client name.
    TiXmlDocument* GetConfigInfoXML();

    // The report's document from its three parts. Characters XML 1.0 cannot
    // carry (control characters) are left out; markup characters are escaped
    // when the document is printed.
    static TiXmlDocument* BuildConfigInfoXML(const wxString& osDescription, const wxString& btStack,
                                             const wxString* const* clients, unsigned int count);

protected:
    wxString m_vendor;
    wxString m_model;
    wxString m_serialNumber;
    wxString m_operatingSystem;
    wxString m_architecture;
    wxString m_systemVersion;
    wxString m_usbDriverVersion;
};

#endif
