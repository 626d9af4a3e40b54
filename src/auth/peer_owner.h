#pragma once
// Who is at the other end of a loopback TCP connection: the user that owns the peer's socket.
// Every local account can reach a loopback port, so the pairing listener asks the kernel who
// created the connecting socket before it trusts what arrives on it.

#include <sys/types.h>

#include <optional>

namespace tolvrane {

// Where the owner is read: the kernel's socket diagnostics (a netlink query for exactly that
// socket) or the tables /proc/net/tcp and /proc/net/tcp6.
enum class OwnerSource { SocketDiag, ProcNet };

// The uid owning the socket at the other end of the accepted loopback connection `fd`. None
// when it cannot be told: the peer's socket is closed (the kernel no longer records its owner
// then), the connection is not a TCP one between two local sockets, or the source does not
// answer. Without a source, the socket diagnostics are asked first, then /proc/net.
std::optional<uid_t> loopback_peer_owner(int fd);
std::optional<uid_t> loopback_peer_owner(int fd, OwnerSource source);

}  // namespace tolvrane
