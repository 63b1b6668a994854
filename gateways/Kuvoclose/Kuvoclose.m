%KUVOCLOSE Close a socket.
%   ok = Kuvoclose(socketHandle)
%
%   Closes the socket and returns once it is closed: its port can be opened
%   again at once. Messages not yet received with Kuvorecv are dropped.
%
%   Inputs:
%     socketHandle  uint64 handle from Kuvoinit
%
%   Outputs:
%     ok            1 when the socket was open, 0 otherwise (also for a
%                   handle closed before); without an output variable the
%                   result goes to ans
%
%   Errors: Kuvoclose:Input, Kuvoclose:Output.
%
%   Example:
%     h = Kuvoinit(5000);
%     ok = Kuvoclose(h);
%
%   See also Kuvoinit, KuvoclosePort, KuvocloseALL.
