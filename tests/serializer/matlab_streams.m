function cases = matlab_streams()
  % The values and streams of tests/fixtures/matlab_streams.txt, shared with
  % the Python tests: {value, hex} per row, hex in lower case without spaces.
  file = fullfile(fileparts(mfilename('fullpath')), '..', 'fixtures', 'matlab_streams.txt');
  fid = fopen(file, 'r');
  assert(fid >= 0, 'cannot open %s', file);
  text = fread(fid, Inf, 'char=>char')';
  fclose(fid);
  cases = cell(0, 2);
  for line = strsplit(text, "\n")
    line = line{1};
    if isempty(strtrim(line)) || line(1) == '#'
      continue;
    elseif any(line(1) == " \t")
      cases{end, 2} = [cases{end, 2} lower(line(!isspace(line)))];
    else
      cases(end + 1, :) = {eval(line), ''};
    end
  end
  assert(rows(cases) > 0 && all(cellfun(@(h) numel(h) > 0 && mod(numel(h), 16) == 0, cases(:, 2))), ...
         'malformed %s', file);
end
