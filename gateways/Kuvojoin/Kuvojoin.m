%KUVOJOIN Join a multicast group, to receive what is sent to it.
%   ok = Kuvojoin(socketHandle, group)
%   ok = Kuvojoin(socketHandle, group, interfaceAddress)
%
%   The socket SOCKETHANDLE becomes a member of the multicast GROUP and
%   from then on also receives the group's datagrams sent to its port, as
%   Kuvorecv and KuvorecvIP deliver any other message. IPv4 and IPv6 groups
%   work on the same socket. Several programs on one host can receive one
%   group on one port when each opens its socket with
%   Kuvoinit(port, 'EnablePortSharing', true).
%
%   Inputs:
%     socketHandle      uint64 handle from Kuvoinit
%     group             char: IPv4 group (224.0.0.0 to 239.255.255.255, e.g.
%                       '239.255.42.99') or IPv6 group (ff00::/8, e.g. 'ff15::1')
%     interfaceAddress  char: a local address of the network interface to
%                       receive the group on; absent or '': the interface the
%                       system picks (the one its routes send the group to)
%
%   Outputs:
%     ok                1 (every failure is an error)
%
%   Errors: Kuvojoin:Input, Kuvojoin:Output; Kuvojoin:group for a text that
%   is no multicast group address, Kuvojoin:interface when no interface has
%   the address, Kuvojoin:member when the socket is already a member,
%   Kuvojoin:socket for a handle that is no open socket or another failure
%   of the system. The socket keeps working after any of them.
%
%   Example:
%     h = Kuvoinit(1511, 'EnablePortSharing', true);
%     Kuvojoin(h, '239.255.42.99');
%     frame = Kuvorecv(h);            % an int8 row of the sender's datagram
%     Kuvoleave(h, '239.255.42.99');
%
%   See also Kuvoleave, Kuvoinit, Kuvorecv, Kuvosend.
