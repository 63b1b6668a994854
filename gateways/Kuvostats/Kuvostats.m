%KUVOSTATS What a socket did since it was opened.
%   s = Kuvostats(socketHandle)
%
%   Returns a 1-by-1 struct of counters; all fields are double except OPEN.
%   A handle that is closed or unknown gives OPEN false and zeros.
%
%     open                true while the socket is open
%     port                local port (0 when not open)
%     queuedMessages      complete messages waiting for Kuvorecv
%     queuedBytes         their bytes
%     partialMessages     messages with fragments still missing
%     datagramsReceived   datagrams read from the socket
%     messagesReceived    messages completed and queued
%     messagesExpired     partial messages freed because their fragments
%                         stopped coming for 30 s
%     datagramsDropped    malformed datagrams, datagrams of a length the
%                         format does not know, and duplicate fragments
%     kernelDrops         datagrams the operating system dropped because the
%                         receive buffer was full; NaN where not reported
%     receiveBufferBytes  the receive buffer the system granted
%     messagesSent, bytesSent, sendFailures   sends through this socket
%     messagesEvicted     partial messages dropped to bound their memory
%     messagesDiscarded   complete messages dropped at the queue's limit
%
%   Errors: Kuvostats:Input, Kuvostats:Output.
%
%   Example:
%     h = Kuvoinit(5000);
%     s = Kuvostats(h);
%     if s.kernelDrops > 0, disp('raise net.core.rmem_max'), end
%
%   See also Kuvowait, Kuvorecv, Kuvoinit.
