% Kuvo among plain UDP programs: datagrams of any length arrive as int8 rows
% of exactly their bytes, raw sends leave as exactly the bytes of the value,
% and bad raw sends and group requests fail with their identifiers while the
% socket keeps working. Loopback only; group membership on 127.0.0.1.
kuvo_test_setup();

P = 22800;
h = Kuvoinit(P);
IP = '127.0.0.1';

% Other programs' datagrams, of lengths Kuvo's format does not use.
for n = [1001 1042 1044 1206 1600 9000]
  bytes = uint8(mod((1:n) * 7 + n, 256));
  raw_send(P, bytes);
  d = receive_n(h, 1);
  assert(isa(d{1}, 'int8') && isequal(size(d{1}), [1 n]), 'length %d: got %s %s', n, ...
         class(d{1}), mat2str(size(d{1})));
  assert(isequal(typecast(d{1}, 'uint8'), bytes), 'length %d: bytes differ', n);
end

% Raw sends: the value's bytes in memory order, nothing added.
values = {
  single([1.5 2.5]),  '0000c03f00002040'
  uint16([1 258]),    '01000201'
  [true false true],  '010001'
  int8([-1 2]),       'ff02'
  'hello',            '68656c6c6f'
  uint8([1 3; 2 4]),  '01020304'
  zeros(1, 8188),     repmat('00', 1, 65504)
};
[pid, out] = raw_listen(P + 1, rows(values), 5000);
for k = 1:rows(values)
  n = Kuvosend(h, IP, P + 1, values{k, 1}, 'raw');
  assert(n == numel(values{k, 2}) / 2, 'value %d: Kuvosend returned %d', k, n);
end
for attempt = 1:500
  lines = raw_lines(out);
  if numel(lines) > rows(values)
    break;
  end
  pause(0.01);
end
waitpid(pid);
lines = raw_lines(out);
assert(numel(lines) == rows(values) + 1, 'raw_peer got %d datagrams', numel(lines) - 1);
for k = 1:rows(values)
  assert(strcmp(lines{k + 1}, values{k, 2}), 'value %d arrived as %s', k, lines{k + 1}(1:min(end, 40)));
end

% What cannot be sent raw, and group requests that cannot be met.
cases = {
  @() Kuvosend(h, IP, P + 1, [1+2i 3], 'raw'),   'Kuvosend:Input3:complex', ...
      'A complex value cannot be sent raw: send its real and imaginary parts, e.g. [real(x); imag(x)]'
  @() Kuvosend(h, IP, P + 1, sparse([1 0 2]), 'raw'), 'Kuvosend:Input3:sparse', ...
      'A sparse array cannot be sent raw: send full(x)'
  @() Kuvosend(h, IP, P + 1, {1, 2}, 'raw'),     'Kuvosend:Input3:container', ...
      'A cell cannot be sent raw: only numeric, logical and char arrays have raw bytes (send it without ''raw'' to have it serialized)'
  @() Kuvosend(h, IP, P + 1, struct('a', 1), 'raw'), 'Kuvosend:Input3:container', ...
      'A struct cannot be sent raw: only numeric, logical and char arrays have raw bytes (send it without ''raw'' to have it serialized)'
  @() Kuvosend(h, IP, P + 1, zeros(1, 65508, 'uint8'), 'raw'), 'Kuvosend:Input3:datagramSize', ...
      'A raw datagram holds at most 65507 bytes; this value has 65508'
  @() Kuvojoin(h, '10.0.0.1'),                   'Kuvojoin:group', ...
      '''10.0.0.1'' is no multicast group address (IPv4 224.0.0.0 to 239.255.255.255, IPv6 ff00::/8)'
  @() Kuvojoin(h, 'group'),                      'Kuvojoin:group', ...
      '''group'' is no multicast group address (IPv4 224.0.0.0 to 239.255.255.255, IPv6 ff00::/8)'
  @() Kuvojoin(h, '239.255.42.99', '10.99.99.99'), 'Kuvojoin:interface', ...
      'No interface has the address ''10.99.99.99'' (or no interface can reach group ''239.255.42.99'')'
  @() Kuvoleave(h, '239.255.42.99', '127.0.0.1'), 'Kuvoleave:member', ...
      'The socket is not a member of group ''239.255.42.99'' on the interface with the address 127.0.0.1 (or no interface has that address)'
  @() Kuvojoin(double(h), '239.255.42.99'),      'Kuvojoin:Input', ...
      ["The first input parameter must be an integer handle" ...
       "\nok = Kuvojoin(socketHandle, group[, interfaceAddress])\nok\t\t\t\tint\toutput\n" ...
       "socketHandle\tint\t\tinput\ngroup\t\t\tstring\tinput\ninterfaceAddress\tstring\tinput\n"]
  @() Kuvoleave(h, 239),                         'Kuvoleave:Input', ...
      ["The second input parameter must be a string" ...
       "\nok = Kuvoleave(socketHandle, group[, interfaceAddress])\nok\t\t\t\tint\toutput\n" ...
       "socketHandle\tint\t\tinput\ngroup\t\t\tstring\tinput\ninterfaceAddress\tstring\tinput\n"]
  @() Kuvojoin(h),                               'Kuvojoin:Input', ...
      ["Two or three input parameters are required" ...
       "\nok = Kuvojoin(socketHandle, group[, interfaceAddress])\nok\t\t\t\tint\toutput\n" ...
       "socketHandle\tint\t\tinput\ngroup\t\t\tstring\tinput\ninterfaceAddress\tstring\tinput\n"]
};
for k = 1:rows(cases)
  expect_error(1, cases{k, 1}, cases{k, 2}, cases{k, 3});
end
expect_error(1, @() Kuvosend(h, IP, P + 1, int8(1), 'rw'), 'Kuvosend:Input', ...
             sprintf("The fifth input parameter must be 'raw'\n%s\n%s", ...
                     ["bytes = Kuvosend(socketHandle, IP, port, data)\nbytes\t\t\tint\t\toutput\n" ...
                      "socketHandle\tint\t\tinput\nIP\t\t\t\tstring\tinput\nport\t\t\tint\t\tinput\n" ...
                      "data\t\t\tany(*)\tinput\n"], ...
                     ["\n\t(*)onedimensional arrays of type int8 and int8 are directly transfered " ...
                      "any other matlab datatype and structure is serialized using matlab file format"]));

% Joining twice and leaving twice.
assert(Kuvojoin(h, '239.255.42.99', '127.0.0.1') == 1);
expect_error(1, @() Kuvojoin(h, '239.255.42.99', '127.0.0.1'), 'Kuvojoin:member', ...
             'The socket is already a member of group ''239.255.42.99'' on the interface with the address 127.0.0.1');
assert(Kuvoleave(h, '239.255.42.99', '127.0.0.1') == 1);
expect_error(1, @() Kuvoleave(h, '239.255.42.99'), 'Kuvoleave:member', ...
             'The socket is not a member of group ''239.255.42.99'' (or no interface has that address)');

% The socket still receives and sends.
raw_send(P, uint8([1 2 3]));
d = receive_n(h, 1);
assert(isequal(d{1}, int8([1 2 3])));
assert(Kuvosend(h, IP, P, int8([4 5])) == 4);
d = receive_n(h, 1);
assert(isequal(d{1}, int8([4 5])));
Kuvoclose(h);
printf('test_raw_world: all passed\n');
