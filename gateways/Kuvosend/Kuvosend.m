%KUVOSEND Send any value to an address and port.
%   bytes = Kuvosend(socketHandle, IP, port, data)
%   bytes = Kuvosend(socketHandle, IP, port, data, 'raw')
%
%   Sends DATA as one message from the socket SOCKETHANDLE. A real int8
%   vector (row, column, scalar or empty) travels as its raw bytes; any other
%   value is serialized and comes back whole from Kuvorecv, with the warning
%   Kuvosend:Input3:serialize. Messages longer than 1000 bytes travel in
%   fragments and are put together again by the receiver.
%
%   With 'raw', DATA goes as exactly one datagram of its bytes and nothing
%   else (no marker, no fragments), for devices and programs that expect a
%   layout of their own: the elements of a real numeric or logical array in
%   memory order (column by column, little-endian on PCs; use swapbytes for
%   a big-endian device), a char array as its UTF-8 text. single([1.5 2.5])
%   goes as 8 bytes. At most 65507 bytes. IP may be a multicast group or,
%   for a socket opened with 'EnableBroadcast', a broadcast address.
%
%   Inputs:
%     socketHandle  uint64 handle from Kuvoinit
%     IP            char: numeric IPv4 ('10.0.0.7') or IPv6 ('::1') address
%     port          numeric: destination port
%     data          any value the serializer can represent (not function
%                   handles or objects)
%
%   Outputs:
%     bytes         double: bytes sent (the message with its 2-byte marker),
%                   or -1 when the send failed
%
%   Kuvosend keeps the memory of its largest message, up to 512 MB, for the
%   next call, so that sending large values again needs no fresh memory. It
%   is given back when the plug-in is cleared (clear Kuvosend, which like
%   clearing any Kuvo plug-in closes every socket) or the session ends.
%
%   Errors: Kuvosend:Input, Kuvosend:Output, Kuvosend:Input3:unsupported for
%   a value that cannot be serialized, Kuvosend:Input3:size for a message
%   over 2147483647 bytes. With 'raw': Kuvosend:Input3:complex,
%   Kuvosend:Input3:sparse, Kuvosend:Input3:container (cell, struct, object,
%   function handle), Kuvosend:Input3:datagramSize (over 65507 bytes).
%   Nothing is sent then.
%
%   Example:
%     h = Kuvoinit(5000);
%     n = Kuvosend(h, '127.0.0.1', 5001, int8([1 2 3]))   % n = 5
%     warning('off', 'Kuvosend:Input3:serialize');
%     Kuvosend(h, '127.0.0.1', 5001, struct('x', magic(3)));
%     n = Kuvosend(h, '10.0.0.9', 25000, single([1.5 2.5]), 'raw')   % n = 8
%
%   See also Kuvoinit, Kuvorecv, KuvorecvIP.
