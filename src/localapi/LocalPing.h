// The server's look at itself: asks a server on the loopback address for
// "ping" the way a page would, with a plain socket, so the answer depends on
// nothing but the server (not on whether the backend client may go online).
#ifndef LOCALPING_H
#define LOCALPING_H

// True when 127.0.0.1:port answers "GET /vintrel/ping" with 200 within
// `timeoutMs` for each step (connecting, sending, each read).
bool PingLocalServer(int port, int timeoutMs);

#endif
