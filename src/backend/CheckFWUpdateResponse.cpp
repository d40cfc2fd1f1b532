/*
 * Ties the backend's reply to the object that carries it; the full reply type is included here
 * because deleting it needs the destructor.
 */
#include "backend/CheckFWUpdateResponse.h"

#include "backend/BackendCheckFirmwareUpdateResponse.h"

CheckFWUpdateResponse::CheckFWUpdateResponse(BackendCheckFirmwareUpdateResponse* reply, bool silent)
    : m_reply(reply), m_silent(silent)
{
}

CheckFWUpdateResponse::~CheckFWUpdateResponse()
{
    delete m_reply;
}
