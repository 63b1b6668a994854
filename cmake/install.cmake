# What `cmake --install` puts under the prefix: libKuvo, kuvo.h, the kuvo
# tool, a CMake package (find_package(Kuvo) gives Kuvo::Kuvo) and kuvo.pc.
# Both package files find the prefix relative to themselves, so that
# `cmake --install BUILD --prefix DIR` may pick any DIR.
include(CMakePackageConfigHelpers)
set(KUVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kuvo)

install(TARGETS Kuvo EXPORT KuvoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/core/kuvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(KUVO_DLLTOOL)
  # The import library for Microsoft's linker, and the export list it was made from.
  install(FILES ${PROJECT_BINARY_DIR}/core/Kuvo.lib ${PROJECT_BINARY_DIR}/core/Kuvo.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET kuvo_cli)
  install(TARGETS kuvo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT KuvoTargets NAMESPACE Kuvo:: DESTINATION ${KUVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KuvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KuvoConfig.cmake INSTALL_DESTINATION ${KUVO_CMAKE_DIR})
# The C interface and the wire format stay within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KuvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KuvoConfig.cmake ${PROJECT_BINARY_DIR}/KuvoConfigVersion.cmake
  DESTINATION ${KUVO_CMAKE_DIR})

# kuvo.pc: the static library needs its callers to link what it uses, the
# C++ runtime included.
set(KUVO_PC_CFLAGS "")
set(KUVO_PC_LIBS_PRIVATE "-pthread")
if(WIN32)
  set(KUVO_PC_LIBS_PRIVATE "-lws2_32 -lbcrypt")
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  string(APPEND KUVO_PC_LIBS_PRIVATE " -lstdc++")
endif()
if(KUVO_STATIC)
  set(KUVO_PC_CFLAGS "-DKUVO_STATIC")
endif()
set(KUVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KUVO_PC_TO_PREFIX /prefix/${KUVO_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" KUVO_PC_TO_PREFIX "${KUVO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kuvo.pc.in ${PROJECT_BINARY_DIR}/kuvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kuvo.pc DESTINATION ${KUVO_PC_DIR})
