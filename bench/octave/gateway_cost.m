## gateway_cost (MEXDIR, PORT)
##
## CPU time of the two gateways alone for large double matrices (10 MB and
## 200 MB), median of several calls, printed one line per size:
##   Kuvosend: a call whose address the core refuses, after the gateway has
##             built the payload: argument checks, measuring, writing.
##   Kuvorecv: taking one message the same process sent to itself, once it
##             is queued: building the value and Octave's return of it
##             (the receiver thread is idle by then).
## CPU time, not wall time: other jobs on the machine do not count.
## Example: octave --eval "addpath('bench/octave'); gateway_cost('build-bench/mex', 44290)"
function gateway_cost (mexdir, port)
  addpath (mexdir);
  warning ("off", "Kuvosend:Input3:serialize");
  sender = Kuvoinit (0);
  receiver = Kuvoinit (port);
  for n = [1.25e6 25e6]
    value = reshape (mod ((0:n-1) * 7919, 100003) / 7, [], 1000);
    send = zeros (1, 9);
    for r = 1:numel (send)
      c0 = cputime ();
      sent = Kuvosend (sender, "no address", port, value);
      send(r) = cputime () - c0;
    endfor
    assert (sent == -1);
    receive = zeros (1, 7);
    for r = 1:numel (receive)
      ## Loopback may drop a datagram on a busy machine: send again.
      for attempt = 1:5
        Kuvosend (sender, "127.0.0.1", port, value);
        if (Kuvowait (receiver, 5) > 0)
          break;
        endif
      endfor
      c0 = cputime ();
      got = Kuvorecv (receiver, 1);
      receive(r) = cputime () - c0;
      assert (isequal (got{1}, value));
      clear got;
    endfor
    printf ("%4.0f MB double matrix: Kuvosend gateway %.1f ms CPU, Kuvorecv %.1f ms CPU\n",
            n * 8 / 1e6, 1000 * median (send), 1000 * median (receive));
  endfor
  KuvocloseALL ();
endfunction
