function r = ispc()
% build_matlab.m under test builds for Windows.
r = true;
end
