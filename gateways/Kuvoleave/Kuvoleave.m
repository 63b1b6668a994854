%KUVOLEAVE Leave a multicast group joined with Kuvojoin.
%   ok = Kuvoleave(socketHandle, group)
%   ok = Kuvoleave(socketHandle, group, interfaceAddress)
%
%   The socket SOCKETHANDLE stops receiving the datagrams of GROUP; messages
%   already received stay queued for Kuvorecv. Closing a socket leaves all
%   its groups.
%
%   Inputs:
%     socketHandle      uint64 handle from Kuvoinit
%     group             char: the IPv4 or IPv6 group given to Kuvojoin
%     interfaceAddress  char: the interface address given to Kuvojoin, if any
%
%   Outputs:
%     ok                1 (every failure is an error)
%
%   Errors: Kuvoleave:Input, Kuvoleave:Output; Kuvoleave:group for a text
%   that is no multicast group address, Kuvoleave:member when the socket is
%   not a member of the group on that interface (or no interface has the
%   address), Kuvoleave:socket for a handle that is no open socket or another
%   failure of the system. The socket keeps working after any of them.
%
%   Example:
%     h = Kuvoinit(1511);
%     Kuvojoin(h, 'ff15::1');
%     Kuvoleave(h, 'ff15::1');
%
%   See also Kuvojoin, Kuvoinit, Kuvoclose.
