function wait_until(done, what)
  % Polls done() every 10 ms until it holds; fails naming what was awaited
  % once 10 s have passed, however slow the machine.
  t = tic;
  while ~done()
    if toc(t) > 10
      error('test:wait_until', 'waited 10 s in vain: %s', what);
    end
    pause(0.01);
  end
end
