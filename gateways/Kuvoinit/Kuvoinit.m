%KUVOINIT Open a UDP socket bound to a local port.
%   socketHandle = Kuvoinit(port)
%   socketHandle = Kuvoinit(port, Name, Value, ...)
%
%   Opens a dual-stack UDP socket bound to PORT on every local address, so
%   that IPv4 and IPv6 peers reach it, and starts receiving on it in the
%   background. A port belongs to one socket: while a socket of this or any
%   other program holds PORT, Kuvoinit fails with error code 10048 (address
%   in use) and the holder keeps its traffic. The one exception is a port
%   shared with 'EnablePortSharing': see below.
%
%   Inputs:
%     port          numeric; its first element, truncated toward zero, gives
%                   the port (its low 16 bits are used; 0 picks a free port)
%
%   Options (names in any case; values true/false or 1/0 unless said):
%     'Recovery'                 flow control and repair of fragmented values
%                                between Kuvo peers (default true); false
%                                sends every fragment once, fire and forget
%     'EnablePortSharing'        sockets that all ask for it may bind one
%                                port (default false), so that several
%                                programs on a host receive one multicast
%                                group or broadcast. Sharing lets ANY
%                                program on the host that asks for it bind
%                                the port too: it then receives the port's
%                                group and broadcast datagrams, and the
%                                system hands each unicast datagram sent to
%                                the port to only one of the sharing sockets
%     'EnableBroadcast'          sends to broadcast addresses such as
%                                255.255.255.255 or a subnet's (default
%                                false: such sends fail)
%     'MulticastTTL'             hop limit of multicast sends, 0 to 255
%                                (default: the system's, usually 1)
%     'EnableMulticastLoopback'  this host's members receive this socket's
%                                multicast sends (default: the system's, on)
%
%   Outputs:
%     socketHandle  1-by-1 uint64 handle for Kuvosend, Kuvorecv, KuvorecvIP
%                   and Kuvoclose
%
%   A call without an output variable is refused (Kuvoinit:Output): the
%   handle, needed to receive and to close, would be easy to lose.
%
%   Errors: Kuvoinit:Input, Kuvoinit:Output, and Kuvoinit:socket with the
%   system's error code when the socket cannot be opened.
%
%   Example:
%     h = Kuvoinit(5000);
%     Kuvosend(h, '127.0.0.1', 5000, 'hello');
%     Kuvoclose(h);
%     h = Kuvoinit(0);              % a free port:
%     s = Kuvostats(h); s.port      % this one
%
%   See also Kuvosend, Kuvorecv, KuvorecvIP, Kuvojoin, Kuvoleave, Kuvoclose,
%   KuvoclosePort, KuvocloseALL.
