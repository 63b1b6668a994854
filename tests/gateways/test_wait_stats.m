% Kuvowait and Kuvostats: failing calls, waits that look, time out, end early
% or are interrupted with Ctrl-C, and the counters of what a socket did.
kuvo_test_setup();
warning('off', 'Kuvosend:Input3:serialize');

U.wait = ["\nn = Kuvowait(socketHandle[,timeout=Inf])\nn\t\t\t\tdouble\toutput\n" ...
          "socketHandle\tint\t\tinput\ntimeout\tnumeric\t\tinput\n"];
U.stats = "\ns = Kuvostats(socketHandle)\ns\t\t\t\tstruct\toutput\nsocketHandle\tint\tinput\n";
HANDLE = 'The first input parameter must be an integer handle';
TIMEOUT = 'Optional parameter timeout must be a single non-negative number of seconds or Inf! ';

P = 22700;
h = Kuvoinit(P);
h2 = Kuvoinit(P + 1);

cases = {
  % nout, call, identifier, message
  1, @() Kuvowait(),                    'Kuvowait:Input',  ['One input parameter is required' U.wait]
  1, @() Kuvowait(h, 1, 2),             'Kuvowait:Input',  ['Too many input parameter(s)! ' U.wait]
  2, @() Kuvowait(h, 0),                'Kuvowait:Output', ['Just one output parameter is allowed' U.wait]
  1, @() Kuvowait(double(h), 0),        'Kuvowait:Input',  [HANDLE U.wait]
  1, @() Kuvowait(uint64([]), 0),       'Kuvowait:Input',  [HANDLE U.wait]
  1, @() Kuvowait(h, -1),               'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, NaN),              'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, -Inf),             'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, [1 2]),            'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, []),               'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, 1 + 2i),           'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, '1'),              'Kuvowait:Input',  [TIMEOUT U.wait]
  1, @() Kuvowait(h, true),             'Kuvowait:Input',  [TIMEOUT U.wait]
  2, @() Kuvowait(double(h), -1),       'Kuvowait:Output', ['Just one output parameter is allowed' U.wait]

  1, @() Kuvostats(),                   'Kuvostats:Input',  ['One input parameter is required' U.stats]
  1, @() Kuvostats(h, h),               'Kuvostats:Input',  ['One input parameter is required' U.stats]
  2, @() Kuvostats(h),                  'Kuvostats:Output', ['Just one output parameter is allowed' U.stats]
  1, @() Kuvostats(double(h)),          'Kuvostats:Input',  ['The input parameter must be an integer handle' U.stats]
  1, @() Kuvostats(uint64([])),         'Kuvostats:Input',  ['The input parameter must be an integer handle' U.stats]
};
for k = 1:rows(cases)
  expect_error(cases{k, :});
end

% Waits that end at once: a look, a handle with messages, closed handles.
assert(isequal(Kuvowait(h, 0), 0));
assert(isequal(Kuvowait([h h2], int32(0)), [0 0]));
raw_send(P + 1, uint8('one'), uint8('two'));
n = Kuvowait([h h2], 5);
assert(n(1) == 0 && n(2) >= 1, 'the handle with data is reported');
% The wait ends with the first message; the second may come a pass later.
wait_until(@() Kuvowait(h2, 0) == 2, 'the second message');
assert(isequal(Kuvowait(h2, single(0)), 2), 'looking takes nothing');
assert(numel(Kuvorecv(h2, [])) == 2);
closed = Kuvoinit(P + 2);
% A close succeeds once the receiver has taken the socket over.
wait_until(@() Kuvoclose(closed), 'the close of an adopted socket');
assert(isequal(Kuvowait([closed uint64(987654)], 60), [0 0]), 'closed or unknown handles count 0');

% A wait that times out returns zeros, and not before its time.
tic;
n = Kuvowait(h, 0.3);
waited = toc;
assert(isequal(n, 0) && waited >= 0.29, 'timed out with %g after %.3f s', n, waited);

% A message from a second process ends a long wait before its timeout: it
% is sent once this process sleeps in the wait.
sender = system(sprintf(['for i in $(seq 1000); do grep -q futex /proc/%d/wchan && break; sleep 0.01; done; ' ...
                         'exec "%s" send %d 6c617465'], getpid(), getenv('KUVO_RAW_PEER'), P), false, 'async');
tic;
n = Kuvowait(h, 60);
assert(isequal(n, 1) && toc < 60, 'the message did not end the wait');
assert(isequal(Kuvorecv(h), {int8('late')}));
waitpid(sender);

% Ctrl-C: a second, interactive Octave waits without limit and is sent
% SIGINT; it must come back to its prompt and use its socket again.
child = {'--no-gui', '--norc', '--quiet', '--no-history', '--interactive'};
[in, out, pid] = popen2(getenv('KUVO_OCTAVE'), child);
fprintf(in, "addpath('%s'); more off; c = Kuvoinit(%d);\n", getenv('KUVO_MEX_DIR'), P + 3);
fprintf(in, "Kuvosend(c, '127.0.0.1', %d, int8('waiting')); Kuvowait(c); Kuvosend(c, '127.0.0.1', %d, int8('not interrupted'));\n", P, P);
fprintf(in, "Kuvosend(c, '127.0.0.1', %d, int8('alive')); exit\n", P);
fflush(in);
assert(isequal(Kuvowait(h, 30), 1), 'the second Octave did not start within 30 s');
assert(isequal(Kuvorecv(h), {int8('waiting')}));
wait_until(@() blocked(pid), 'the second Octave in its Kuvowait');
s = SIG();
kill(pid, s.INT);
tic;
assert(isequal(Kuvowait(h, 30), 1), 'the interrupted Octave did not go on');
printf('test_wait_stats: Ctrl-C ended the wait, next command after %.2f s\n', toc);
assert(isequal(Kuvorecv(h), {int8('alive')}));
fclose(in);
fclose(out);
waitpid(pid);

% Kuvostats: every field, what was sent and received, what was dropped.
fields = {'open', 'port', 'queuedMessages', 'queuedBytes', 'partialMessages', ...
          'datagramsReceived', 'messagesReceived', 'messagesExpired', 'datagramsDropped', ...
          'kernelDrops', 'receiveBufferBytes', 'messagesSent', 'bytesSent', 'sendFailures', ...
          'messagesEvicted', 'messagesDiscarded', 'controlSent', 'controlReceived', ...
          'controlRejected', 'fragmentsRequested', 'fragmentsResent', 'repairsGivenUp', ...
          'creditWaitSeconds', 'peerWindow', 'fallbacks'};
st = Kuvostats(h2);
assert(isequal(fieldnames(st)', fields) && isequal(size(st), [1 1]));
assert(islogical(st.open) && st.open && st.port == P + 1 && st.receiveBufferBytes > 0);
assert(all(cellfun(@(f) isa(st.(f), 'double'), fields(2:end))));
assert(st.datagramsReceived == 2 && st.messagesReceived == 2 && st.queuedMessages == 0);

Kuvosend(h2, '127.0.0.1', P, int8(1:10));   % 10 bytes and the 2-byte marker
assert(isequal(Kuvowait(h, 5), 1) && isequal(Kuvorecv(h), {int8(1:10)}));
% A 2500-byte message in three fragments, the first one twice; a malformed
% fragment (count 0); the first fragment of a message whose other fragments
% never come.
fragment = @(payload, index, count, id) ...
    [uint8(payload), uint8(sprintf('%03d%04d%04d%s', numel(payload) - 1, index, count, id))];
idA = repmat('A1', 1, 16);
idB = repmat('B2', 1, 16);
body = uint8(mod(0:2499, 251));
f0 = fragment(body(1:1000), 0, 3, idA);
f1 = fragment(body(1001:2000), 1, 3, idA);
f2 = fragment([body(2001:2500), repmat(uint8(' '), 1, 500)], 2, 3, idA);
f2(1001:1003) = uint8('499');
raw_send(P + 1, uint8('abc'), f0, f0, f1, f2, fragment(body(1:1000), 0, 0, idB), fragment(body(1:1000), 0, 3, idB));
wait_until(@() Kuvostats(h2).datagramsReceived >= 9, 'the receiver taking all nine datagrams');
st = Kuvostats(h2);
expected = struct('queuedMessages', 2, 'queuedBytes', 2503, 'partialMessages', 1, ...
                  'datagramsReceived', 9, 'messagesReceived', 4, 'messagesExpired', 0, ...
                  'datagramsDropped', 2, 'messagesSent', 1, 'bytesSent', 12, 'sendFailures', 0, ...
                  'messagesEvicted', 0, 'messagesDiscarded', 0, 'controlSent', 0, ...
                  'controlRejected', 0);
for f = fieldnames(expected)'
  assert(st.(f{1}) == expected.(f{1}), 'Kuvostats: %s is %g, expected %g', f{1}, st.(f{1}), expected.(f{1}));
end
assert(st.kernelDrops == 0, 'kernelDrops is %g', st.kernelDrops);   % Linux reports its drops
got = Kuvorecv(h2, []);
assert(isequal(got{2}, int8(typecast(body, 'int8'))), 'the reassembled message differs');

% A handle the engine does not hold: open false, every count 0.
Kuvoclose(h2);
st = Kuvostats(h2);
assert(~st.open && all(cellfun(@(f) st.(f) == 0, fields(2:end))));
assert(isequal(Kuvowait(h2, 0), 0));
Kuvoclose(h);
printf('test_wait_stats: passed\n');
