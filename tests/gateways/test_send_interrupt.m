% Ctrl-C in a Kuvosend that waits for credit: a Kuvo receiver that keeps
% answering but never has room holds the send of a second, interactive
% Octave; SIGINT must end that send, unfinished, and bring the second Octave
% back to its prompt, where it goes on.
kuvo_test_setup();
P = 22600;
peerPort = P + 1;
h = Kuvoinit(P);
s = SIG();
peerOut = [tempname() '.txt'];
peer = system(sprintf('exec "%s" hold %d 60000 > "%s"', getenv('KUVO_RAW_PEER'), peerPort, peerOut), ...
              false, 'async');
pid = -1;
unwind_protect
  wait_until(@() numel(raw_lines(peerOut)) >= 1, 'the receiver binding its port');
  lines = raw_lines(peerOut);
  assert(strcmp(lines{1}, sprintf('ready %d', peerPort)));

  child = {'--no-gui', '--norc', '--quiet', '--no-history', '--interactive'};
  [in, out, pid] = popen2(getenv('KUVO_OCTAVE'), child);
  fprintf(in, "addpath('%s'); more off; c = Kuvoinit(%d); Kuvosend(c, '127.0.0.1', %d, int8('ready'));\n", ...
          getenv('KUVO_MEX_DIR'), P + 2, P);
  % 1 MB and its marker in 1001 fragments: far more than the receiver lets in.
  fprintf(in, "n = Kuvosend(c, '127.0.0.1', %d, zeros(1, 1e6, 'int8')); Kuvosend(c, '127.0.0.1', %d, int8('sent'));\n", ...
          peerPort, P);
  fprintf(in, "Kuvosend(c, '127.0.0.1', %d, int8('alive')); exit\n", P);
  fflush(in);
  assert(isequal(Kuvowait(h, 30), 1), 'the second Octave did not start within 30 s');
  assert(isequal(Kuvorecv(h), {int8('ready')}));
  wait_until(@() any(strcmp(raw_lines(peerOut), 'message 1001')), 'the first fragments at the receiver');
  wait_until(@() blocked(pid), 'the second Octave waiting in its Kuvosend');
  assert(isequal(Kuvowait(h, 0.2), 0), 'the held send completed');

  kill(pid, s.INT);
  assert(isequal(Kuvowait(h, 20), 1), 'the interrupted Octave did not go on within 20 s');
  assert(isequal(Kuvorecv(h), {int8('alive')}), 'the interrupted Kuvosend completed');
  % The sender tells the receiver that the message will not be finished.
  wait_until(@() any(strcmp(raw_lines(peerOut), 'gone')), 'the notice that the message is gone');
  fclose(in);
  fclose(out);
  for attempt = 1:2000
    [done, status] = waitpid(pid, WNOHANG);
    if done == pid, break; end
    pause(0.01);
  end
  assert(done == pid, 'the second Octave did not exit within 20 s');
  pid = -1;
  assert(WIFEXITED(status) && WEXITSTATUS(status) == 0, 'the second Octave did not end cleanly');
unwind_protect_cleanup
  if pid > 0
    kill(pid, s.KILL);
    waitpid(pid);
  end
  kill(peer, s.TERM);
  waitpid(peer);
  Kuvoclose(h);
end_unwind_protect
printf('test_send_interrupt: passed\n');
