// The answer of one firmware-update check, as the check worker hands it to
// the main frame: the backend's reply (or none, when the backend could not
// be asked or did not answer) and whether the check was silent. Whoever
// receives it owns it and deletes it.
#ifndef CHECKFWUPDATERESPONSE_H
#define CHECKFWUPDATERESPONSE_H

class BackendCheckFirmwareUpdateResponse;

class CheckFWUpdateResponse {
public:
    // Takes ownership of `reply` (may be null).
    CheckFWUpdateResponse(BackendCheckFirmwareUpdateResponse* reply, bool silent);
    ~CheckFWUpdateResponse();
    CheckFWUpdateResponse(const CheckFWUpdateResponse&) = delete;
    CheckFWUpdateResponse& operator=(const CheckFWUpdateResponse&) = delete;

    // The reply, valid while this object lives; null when there was none.
    BackendCheckFirmwareUpdateResponse* GetBackendResponse() const { return m_reply; }
    bool GetSilentMode() const { return m_silent; }

private:
    BackendCheckFirmwareUpdateResponse* m_reply;
    bool m_silent;
};

#endif
