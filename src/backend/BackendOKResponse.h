// Reply to the requests that only report an outcome (confirmations, backups,
// settings resets): OK when "response" is exactly "OK".
#ifndef BACKENDOKRESPONSE_H
#define BACKENDOKRESPONSE_H

#include "backend/BackendResponse.h"

class BackendOKResponse : public BackendResponse {
public:
    explicit BackendOKResponse(const TiXmlDocument* document);
    ~BackendOKResponse() override;

    bool IsOK() const { return m_ok; }

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    bool m_ok = false;
};

#endif
