# Fails unless the dynamic symbols that LIBRARY defines are exactly the
# functions of kuvo.h, under their plain names. Run as:
#   cmake -DNM=nm -DLIBRARY=libKuvo.so -P check_exports.cmake
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIBRARY=Kuvo.dll -P check_exports.cmake
# -DEXPECTED="a;b" checks another library (a MATLAB plug-in: mexFunction).
if(DEFINED EXPECTED)
  set(expected ${EXPECTED})
else()
  set(expected Kuvoinit KuvoinitWith KuvoDefaultOptions Kuvoclose KuvoclosePort KuvocloseALL Kuvosend KuvosendBytes
               KuvosendDatagram Kuvojoin Kuvoleave Kuvorecv Kuvostats KuvostatsSized KuvoSetInterruptCheck
               Kuvowait lastSocketError releaseUDP)
endif()

set(found)
if(LIBRARY MATCHES "\\.(dll|mexw64)$")
  # The export table of the DLL: "[ordinal] name" lines after its header.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]*\\[[ 0-9]+\\] [^\n]*\n)*)" table "${listing}")
  string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\[[ 0-9]+\\] (.+)$")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>[@<version>]"; absolute version nodes are no exports.
    if(line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^@ ]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND found ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
endif()

list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exports differ from kuvo.h\n  unexpected: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "exports: ${found}")
