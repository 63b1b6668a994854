%KUVOWAIT Wait until a value has arrived.
%   n = Kuvowait(socketHandle)
%   n = Kuvowait(socketHandle, timeout)
%
%   Returns as soon as at least one of the sockets has a complete message
%   waiting for Kuvorecv, or when TIMEOUT seconds have passed. Takes no
%   message from the socket: Kuvorecv does. Waiting costs no CPU time, and
%   Ctrl-C ends a wait within half a second; the sockets keep working.
%   A wait also ends at once when none of the sockets is open any more.
%
%   Inputs:
%     socketHandle  uint64 handle from Kuvoinit, or a row of such handles
%     timeout       optional; seconds, fractions allowed. 0 only looks;
%                   Inf (the default) waits without limit
%
%   Outputs:
%     n             1-by-K double row, K the number of handles: the
%                   messages waiting for each handle (0 for a closed or
%                   unknown handle). All zeros after a timeout.
%
%   Errors: Kuvowait:Input, Kuvowait:Output.
%
%   Example:
%     h = Kuvoinit(5000);
%     if Kuvowait(h, 2)             % at most 2 seconds
%       data = Kuvorecv(h, []);
%     end
%     n = Kuvowait([h1 h2]);        % which socket has data
%
%   See also Kuvorecv, Kuvostats, Kuvoinit.
