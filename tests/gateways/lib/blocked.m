function b = blocked(pid)
  % True while the main thread of process pid sleeps on a lock or a
  % condition, as it does inside Kuvowait (Linux only).
  fid = fopen(sprintf('/proc/%d/wchan', pid));
  b = false;
  if fid >= 0
    b = ~isempty(strfind(fgetl(fid), 'futex'));
    fclose(fid);
  end
end
