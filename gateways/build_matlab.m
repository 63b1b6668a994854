function build_matlab(outDir)
%BUILD_MATLAB Build the Kuvo core library and its eleven MEX files for MATLAB.
%   build_matlab() builds into <kuvo>/build/matlab; build_matlab(DIR) into DIR.
%   Then addpath(DIR) is all that is needed. Needs a C++17 compiler set up
%   for mex (mex -setup C++): MSVC or MinGW-w64 on Windows, g++ on Linux.
%
%   The core is one shared library (Kuvo.dll / libKuvo.so) that all eleven
%   plug-ins load, so that they share one engine and its sockets. mex builds
%   it too, with its export rule for mexFunction switched off. In the Windows
%   release zip, which holds Kuvo.dll and its import library instead of the
%   core's sources, the plug-ins are built against that Kuvo.dll.
%   Every folder of gateways/ holding a source named after it is a plug-in.

root = fileparts(fileparts(mfilename('fullpath')));
if nargin < 1
  outDir = fullfile(root, 'build', 'matlab');
end
if ~exist(outDir, 'dir')
  mkdir(outDir);
end
core = fullfile(root, 'core');
common = fullfile(root, 'gateways', 'common');
codec = fullfile(root, 'codec');
codecMex = fullfile(codec, 'mex');
compiler = mex.getCompilerConfigurations('C++', 'Selected');
if ~isempty(compiler) && strncmp(compiler(1).ShortName, 'MSVC', 4)
  cxx = 'COMPFLAGS=$COMPFLAGS /std:c++17';
else
  cxx = 'CXXFLAGS=$CXXFLAGS -std=c++17';
end

if ~exist(core, 'dir') && exist(fullfile(root, 'bin', 'Kuvo.dll'), 'file')
  % The release zip: bin/Kuvo.dll, lib/Kuvo.lib (both compilers read it),
  % include/kuvo.h. Kuvo.dll goes beside the plug-ins.
  include = fullfile(root, 'include');
  copyfile(fullfile(root, 'bin', 'Kuvo.dll'), outDir, 'f');
  coreLink = {fullfile(root, 'lib', 'Kuvo.lib')};
else
  include = core;
  coreLink = buildCore(core, outDir, cxx);
end

% The plug-ins, with MATLAB's own value serialization. Kuvowait asks
% MATLAB's libut whether Ctrl-C is pending.
commonSources = [fullfile(common, {'gateway.cpp', 'receive.cpp', 'raw_datagram.cpp', 'membership.cpp'}), ...
                 {fullfile(codecMex, 'value_codec.cpp'), fullfile(codec, 'mat_chars.cpp')}];
functions = pluginNames(fullfile(root, 'gateways'));
for k = 1:numel(functions)
  fn = functions{k};
  extraLibs = {};
  if strcmp(fn, 'Kuvowait')
    extraLibs = {'-lut'};
  end
  mex('-largeArrayDims', '-DKUVO_HOST_MATLAB', ['-I' include], ['-I' common], ['-I' codec], ['-I' codecMex], cxx, ...
      '-outdir', outDir, fullfile(root, 'gateways', fn, [fn '.cpp']), ...
      commonSources{:}, coreLink{:}, extraLibs{:});
  copyfile(fullfile(root, 'gateways', fn, [fn '.m']), outDir, 'f');
end
fprintf('Kuvo built in %s: addpath(''%s'')\n', outDir, outDir);
end

function coreLink = buildCore(core, outDir, cxx)
% The core library from its sources; returns what the plug-ins link.
noMexExports = {'LINKEXPORT=', 'LINKEXPORTVER='};
if ispc
  system = 'win';
  coreLibs = {'-lws2_32', '-lbcrypt', '-liphlpapi'};
  coreFile = 'Kuvo.dll';
else
  system = 'posix';
  coreLibs = {'-lpthread'};
  coreFile = 'libKuvo.so';
end
% Every folder of the core, and of the platform layer the shared sources
% and this system's folder alone: mex names each object after its source's
% file name, which the two system folders share.
folders = {core, fullfile(core, 'recovery'), fullfile(core, 'platform'), ...
           fullfile(core, 'platform', system)};
coreSources = {};
for k = 1:numel(folders)
  found = dir(fullfile(folders{k}, '*.cpp'));
  coreSources = [coreSources, fullfile(folders{k}, {found.name})]; %#ok<AGROW>
end
[~, coreName, coreExt] = fileparts(coreFile);

% The core library: exports only what kuvo.h marks with KUVO_API. LDEXT
% gives it its own name from the start: a DLL keeps the name it was linked
% as, and the plug-ins load it by that name.
mex('-largeArrayDims', '-DKUVO_BUILDING', ['-I' core], cxx, noMexExports{:}, ...
    ['LDEXT=' coreExt], '-outdir', outDir, '-output', coreName, coreSources{:}, coreLibs{:});
if ispc
  % MSVC links through the import library; MinGW links the DLL itself.
  if exist(fullfile(outDir, 'Kuvo.lib'), 'file')
    coreLink = {fullfile(outDir, 'Kuvo.lib')};
  else
    coreLink = {['-L' outDir], '-lKuvo'};
  end
else
  % The plug-ins find libKuvo in this folder (run path).
  coreLink = {['-L' outDir], '-lKuvo', ['LDFLAGS=$LDFLAGS -Wl,-rpath,' outDir]};
end
end

function names = pluginNames(gateways)
% The folders of gateways/ that hold a source named after them.
folders = dir(gateways);
names = {};
for k = 1:numel(folders)
  name = folders(k).name;
  if folders(k).isdir && exist(fullfile(gateways, name, [name '.cpp']), 'file')
    names{end + 1} = name; %#ok<AGROW>
  end
end
end
