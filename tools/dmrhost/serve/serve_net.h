// The sockets of `dmrhost serve`: the listening address, the listening socket, how a
// peer is named in the log, and what an accepted connection is set up with.
#pragma once

#include <sys/socket.h>

#include <string>

namespace dmrhost::serve {

// "127.0.0.1:2217", or "[::1]:2217" for IPv6.
std::string AddressText(const sockaddr* sa);
bool IsLoopback(const sockaddr* sa);
// "HOST:PORT" or "[V6]:PORT" into its parts; false with *error.
bool SplitListen(const std::string& s, std::string* host, std::string* port, std::string* error);
// A non-blocking listening socket on the first address that binds; -1 with *error.
int Listen(const std::string& host, const std::string& port, sockaddr_storage* bound, std::string* error);

// TCP_NODELAY, and with `keepaliveSecs` > 0 keepalive probes after that long without
// traffic: a peer that vanished without a close (its machine or its network gone) is
// found within about twice that, also while data for it waits unacknowledged.
void SetUpConnection(int fd, unsigned keepaliveSecs);

// A line for the log on standard error: "dmrhost serve: LINE".
void Say(const std::string& line);

// True when the peer has closed its side or the connection is gone, without reading.
bool PeerClosed(int fd);

}  // namespace dmrhost::serve
