// One raw HTTP exchange with a server on the loopback: for tests that need
// exact control of the request bytes (or many clients at once) where curl
// would be too slow or too polite.
#ifndef LOCALAPI_LOOPBACKEXCHANGE_H
#define LOCALAPI_LOOPBACKEXCHANGE_H

#include <string>

// A new connection to 127.0.0.1:port; -1 when it could not be made.
int ConnectLoopback(int port);

// Sends the request on a new connection to 127.0.0.1:port and collects the
// whole reply (the server closes the connection). False when the connection,
// the send or a read failed.
bool Exchange(int port, const std::string& request, std::string* reply);

#endif
