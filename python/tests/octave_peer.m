function octave_peer(pythonPort, exprFile)
  % The Octave side of test_octave.py. Says "ready" to pythonPort, sends the
  % value of each expression of exprFile (one a line), then compares each
  % value Python sends back with the same expression and answers a verdict
  % text ("ok" or what differs). Gives up after 60 s.
  warning('off', 'Kuvosend:Input3:serialize');
  exprs = strsplit(strtrim(fileread(exprFile)), "\n");
  h = Kuvoinit(0);
  Kuvosend(h, '127.0.0.1', pythonPort, int8('ready'));
  for k = 1:numel(exprs)
    Kuvosend(h, '127.0.0.1', pythonPort, eval(exprs{k}));
  end
  k = 0;
  deadline = time() + 60;
  while k < numel(exprs) && time() < deadline
    values = Kuvorecv(h, []);
    for v = values
      k = k + 1;
      Kuvosend(h, '127.0.0.1', pythonPort, int8(verdict(v{1}, eval(exprs{k}))));
    end
    if isempty(values)
      pause(0.005);
    end
  end
  Kuvoclose(h);
  exit(k < numel(exprs));
end

function text = verdict(value, expected)
  % "ok", or the first difference in class, size, sparsity, complexity,
  % field names or content, looking into cells and structs.
  text = 'ok';
  if ~strcmp(class(value), class(expected))
    text = sprintf('class %s, expected %s', class(value), class(expected));
  elseif ~isequal(size(value), size(expected))
    text = sprintf('size %s, expected %s', mat2str(size(value)), mat2str(size(expected)));
  elseif issparse(value) ~= issparse(expected)
    text = sprintf('sparse %d, expected %d', issparse(value), issparse(expected));
  elseif isnumeric(value) && iscomplex(value) ~= iscomplex(expected)
    text = sprintf('complex %d, expected %d', iscomplex(value), iscomplex(expected));
  elseif iscell(value)
    for i = 1:numel(value)
      text = verdict(value{i}, expected{i});
      if ~strcmp(text, 'ok'), text = sprintf('{%d}: %s', i, text); return; end
    end
  elseif isstruct(value)
    if ~isequal(fieldnames(value), fieldnames(expected))
      text = sprintf('fields %s, expected %s', strjoin(fieldnames(value)', ','), ...
                     strjoin(fieldnames(expected)', ','));
      return;
    end
    for i = 1:numel(value)
      for f = fieldnames(value)'
        text = verdict(value(i).(f{1}), expected(i).(f{1}));
        if ~strcmp(text, 'ok'), text = sprintf('(%d).%s: %s', i, f{1}, text); return; end
      end
    end
  elseif ~isequaln(value, expected)
    text = 'content differs';
  end
end
