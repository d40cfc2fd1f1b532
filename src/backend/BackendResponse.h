// The backend answers every XML request with a small document rooted at
// "CVRPC". BackendResponse is the common base of the typed replies: it reads
// the service's error reason and recognises an expired session; each
// subclass reads the fields of its own kind of request.
//
// A reply never fails to build: no document (the answer to HTTP 417), a
// document of another root, missing elements and unparsable numbers all
// leave the fields at their defaults. Replies are heap objects that the
// caller of the request deletes through the virtual destructor.
#ifndef BACKENDRESPONSE_H
#define BACKENDRESPONSE_H

#include <wx/string.h>

class TiXmlDocument;
class TiXmlElement;

class BackendResponse {
public:
    virtual ~BackendResponse();
    BackendResponse(const BackendResponse&) = delete;
    BackendResponse& operator=(const BackendResponse&) = delete;

    // The root element every reply document has.
    static const char* const kRootElement; // "CVRPC"

    const wxString& GetErrorReason() const { return m_errorReason; }
    // The session sent with the request is not valid: the error reason is
    // exactly "No Session" or "Invalid Session".
    bool IsErrorReasonBadSession() const;

    // The text of the first child element of that name, from UTF-8; empty
    // when the parent or the name is null, the element is missing or has no
    // text (or text that is not UTF-8).
    static wxString GetChildElementText(const TiXmlElement* parent, const char* name);

protected:
    BackendResponse() = default;
    // Called at the end of every subclass constructor: with a document whose
    // first element is "CVRPC", reads the error reason and hands the root to
    // InitFromRootElem; otherwise does nothing. The document is only read.
    void Init(const TiXmlDocument* document);
    virtual void InitFromRootElem(const TiXmlElement& root) = 0;

private:
    wxString m_errorReason;
};

#endif
