% Recovery between Kuvo sockets through the plug-ins: the 'Recovery' option,
% the counters it adds to Kuvostats, and a value that arrives whole.
kuvo_test_setup();
P = 22900;
h = Kuvoinit(P);
h2 = Kuvoinit(P + 1);
value = reshape(mod(0:299999, 251), 600, 500);   % 2.4 MB in fragments
assert(Kuvosend(h2, '127.0.0.1', P, value) > 0);
assert(isequal(Kuvowait(h, 10), 1));
assert(isequal(Kuvorecv(h), {value}));
st = Kuvostats(h);
sent = Kuvostats(h2);
assert(st.controlSent > 0 && sent.controlReceived > 0 && sent.peerWindow > 0);
assert(st.controlRejected == 0 && sent.fallbacks == 0 && sent.repairsGivenUp == 0);
assert(sent.creditWaitSeconds >= 0);

% Without recovery: fire and forget, no control either way.
h3 = Kuvoinit(P + 2, 'Recovery', false);
small = int8(mod(0:49999, 100));
assert(Kuvosend(h3, '127.0.0.1', P, small) > 0);
assert(isequal(Kuvowait(h, 10), 1));
assert(isequal(Kuvorecv(h), {small}));
st3 = Kuvostats(h3);
assert(st3.controlSent == 0 && st3.controlReceived == 0 && st3.peerWindow == 0);
KuvocloseALL();
printf('test_recovery: passed\n');
