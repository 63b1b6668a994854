function varargout = mex(varargin)
% Stand-in for MATLAB's mex, for running build_matlab.m under Octave in a
% test: compiles and links for Windows with MinGW-w64 against the stand-ins
% of MATLAB's header and libraries (gateways/windows_check). With ispc.m and
% mexext.m beside it, build_matlab takes the Windows path.
% Environment: KUVO_MINGW_CXX (the compiler), KUVO_STAND_IN_DIR (mex.h),
% KUVO_STAND_IN_LIB (the stand-in libraries' import library).
if nargin == 0
  % mex.getCompilerConfigurations(...): no compiler selected (so not MSVC).
  varargout{1} = struct('getCompilerConfigurations', @(varargin) struct([]));
  return;
end
outDir = '.';
output = '';
extension = '.mexw64';
sources = {};
flags = {};
k = 1;
while k <= nargin
  arg = varargin{k};
  if strcmp(arg, '-outdir')
    outDir = varargin{k + 1};
    k = k + 1;
  elseif strcmp(arg, '-output')
    output = varargin{k + 1};
    k = k + 1;
  elseif strncmp(arg, 'LDEXT=', 6)
    extension = arg(7:end);
  elseif strcmp(arg, '-largeArrayDims') || any(arg == '=') || strcmp(arg, '-lut')
    % Compiler settings of mex itself; libut is part of the stand-in.
  elseif numel(arg) > 4 && strcmp(arg(end-3:end), '.cpp')
    sources{end + 1} = arg; %#ok<AGROW>
  else
    flags{end + 1} = arg; %#ok<AGROW>
  end
  k = k + 1;
end
if isempty(output)
  [~, output] = fileparts(sources{1});
end
target = fullfile(outDir, [output extension]);
quote = @(items) strjoin(cellfun(@(x) ['"' x '"'], items, 'UniformOutput', false), ' ');
command = sprintf('%s -std=c++17 -shared -o "%s" -I"%s" %s %s "%s" 2>&1', ...
                  getenv('KUVO_MINGW_CXX'), target, getenv('KUVO_STAND_IN_DIR'), ...
                  quote(sources), quote(flags), getenv('KUVO_STAND_IN_LIB'));
[status, log] = system(command);
if status ~= 0
  error('mex:standIn', '%s\n%s', command, log);
end
end
