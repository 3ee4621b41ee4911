// The platform's socket calls used by the socket helpers and the TCP/UDP port, each
// a system call and its direct translation: making and closing a socket, switching
// it to non-blocking, starting a connection and reading its outcome, and transfers
// that do not wait. Private to the communication ports; the platform's folder
// implements what is declared here (waits go through WaitReady, wakeup.h).
//
// Threads: the functions keep no state; a socket is used by one thread at a time
// (the port's I/O mutex, or the connect thread before the port has it).
#pragma once

#include "sockettypes.h"
#include "wakeup.h"

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

// A device's address: four parts of a dotted IPv4 address and a port number.
struct TIPv4Endpoint {
    uint8_t Address[4];
    uint16_t Port;
};

// A new socket for TCP (stream) or UDP (datagram) over IPv4, not inherited by child
// processes, with BufferSize bytes of buffer each way and, for TCP, no delay on small
// writes. INVALID_SOCKET with errno set when the system refused.
TSocket SocketOpen(bool Tcp, int BufferSize);
// The same for the address family Family (the system's value, as TResolvedAddress
// holds it: IPv4 or IPv6).
TSocket SocketOpenFor(int32_t Family, bool Tcp, int BufferSize);
// Ends the sending side: the peer reads the end of the stream.
void SocketShutdownSend(TSocket S);
void SocketClose(TSocket S);

// The platform's address record of Endpoint (its sockaddr_in), Length bytes of Record.
struct TSocketAddress {
    alignas(8) uint8_t Record[32];
    uint32_t Length;
};
TSocketAddress SocketAddressIPv4(const TIPv4Endpoint& Endpoint);

// One address of a device as the system's resolver gave it: the socket's address
// family and the address record to connect to.
struct TResolvedAddress {
    int32_t Family;
    TSocketAddress Address;
};
// The addresses of Host (a host name, a dotted IPv4 or an IPv6 address) with Port, for
// TCP or UDP, in the resolver's order (getaddrinfo). Empty, errno set, when the name is
// not known or the resolver failed. A name may wait for the name service: the connect
// thread calls it, never the main thread.
std::vector<TResolvedAddress> ResolveHost(const std::string& Host, uint16_t Port, bool Tcp);
// Whether Text is an IPv6 address as text ("::1", "fe80::1"), without brackets.
bool IsIPv6Literal(const std::string& Text);

// ConnectWithTimeout (socketio.h) to Endpoint, with the platform's address
// record of it (defined beside ConnectWithTimeout).
int32_t ConnectIPv4(TSocket S, const TIPv4Endpoint& Endpoint, int32_t Timeout,
                    const TWakeHandle* Cancel);

// Starts connecting S (non-blocking) to the address record Address of AddressLen
// bytes: 0 connected, 1 under way (wait until writable), -1 failed (errno set).
int32_t SocketConnectStart(TSocket S, const sockaddr* Address, uint32_t AddressLen);
// The outcome of a connection that was under way: 0 connected, else -1 with errno the
// reason (refused, unreachable, or why the system could not tell).
int32_t SocketConnectResult(TSocket S);

// Receives or sends at most Len bytes without waiting (Flags: the platform's, as the
// caller got them; sending never raises a signal): the byte count (0 from Recv when
// the peer closed the connection), MoveWouldBlock when nothing can move now (an
// interrupted call included), MoveFailed otherwise (errno set).
int64_t SocketRecv(TSocket S, void* Buffer, uint32_t Len, int32_t Flags);
int64_t SocketSend(TSocket S, const void* Buffer, uint32_t Len, int32_t Flags);
// What is waiting on S, at most Size bytes, without waiting (the shape of a port's
// discarding read): as SocketRecv.
int64_t SocketReadWaiting(intptr_t S, uint8_t* Buffer, uint32_t Size);
// The number of bytes waiting to be received, or -1 when the system refused to tell.
int32_t SocketWaitingBytes(TSocket S);
