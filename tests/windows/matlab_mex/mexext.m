function r = mexext()
% build_matlab.m under test builds for 64-bit Windows.
r = 'mexw64';
end
