%KUVOCLOSEPORT Close the socket bound to a port.
%   ok = KuvoclosePort(port)
%
%   Closes the socket bound to PORT and returns once it is closed: the port
%   can be opened again at once. Messages not yet received are dropped.
%
%   Inputs:
%     port          numeric; its first element, truncated toward zero, is
%                   compared whole with the bound ports
%
%   Outputs:
%     ok            1 when a socket bound to that port was found, 0 otherwise;
%                   without an output variable the result goes to ans
%
%   Errors: KuvoclosePort:Input, KuvoclosePort:Output.
%
%   Example:
%     h = Kuvoinit(5000);
%     ok = KuvoclosePort(5000);
%
%   See also Kuvoinit, Kuvoclose, KuvocloseALL.
