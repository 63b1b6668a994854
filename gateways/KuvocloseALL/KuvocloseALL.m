%KUVOCLOSEALL Close every socket.
%   ok = KuvocloseALL()
%
%   Closes every socket opened with Kuvoinit and returns once they are
%   closed. Messages not yet received are dropped.
%
%   Inputs:
%     none
%
%   Outputs:
%     ok            0 when the request was accepted, -1 when it was refused;
%                   without an output variable the result goes to ans
%
%   Errors: KuvocloseALL:Input, KuvocloseALL:Output.
%
%   Unloading the Kuvo functions also closes every socket and drops every
%   received message: clear functions, clear all, clearing a Kuvo function
%   that has been called (clear Kuvosend), or leaving the session. MATLAB's
%   clear mex unloads them too; Octave's clear mex does not.
%
%   Example:
%     KuvocloseALL();
%
%   See also Kuvoinit, Kuvoclose, KuvoclosePort.
