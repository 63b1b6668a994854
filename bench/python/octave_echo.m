function octave_echo(pythonPort)
  % The Octave side of python_bench.py: says "ready" to pythonPort, then sends
  % every value back to its sender, sleeping in Kuvowait between values, until
  % the text 'stop' comes or 120 s passed.
  warning('off', 'Kuvosend:Input3:serialize');
  h = Kuvoinit(0);
  Kuvosend(h, '127.0.0.1', pythonPort, int8('ready'));
  deadline = time() + 120;
  while time() < deadline
    [values, ip, port] = KuvorecvIP(h, []);
    for k = 1:numel(values)
      if isequal(values{k}, 'stop')
        Kuvoclose(h);
        return;
      end
      Kuvosend(h, ip{k}, double(port(k)), values{k});
    end
    Kuvowait(h, 1);
  end
  Kuvoclose(h);
end
