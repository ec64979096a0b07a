# Install rules and packages: the program and its manual page; the engine as a library with its
# public headers, a CMake package (find_package(KevsanEngine CONFIG) -> Kevsan::engine) and a
# pkg-config file; the Debian package of the program (make deb). Included at the end of the
# top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The library ------------------------------------------------------------------------------
# The engine stands on the platform library (host files, locks, heap, NetWare shell), so both
# are installed, as libkevsan-engine and libkevsan-platform; Kevsan::engine brings the second
# along, and the pkg-config file names both.
foreach(lib engine platform)
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME kevsan-${lib} EXPORT_NAME ${lib}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} INTERFACE
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kevsan>)
  target_compile_features(${lib} INTERFACE cxx_std_20)
  # Other programs link the installed archive without link-time optimisation: GCC then needs
  # real code beside the LTO bytecode, and other compilers get plain objects.
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND NOT BUILD_SHARED_LIBS)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${lib} PRIVATE -ffat-lto-objects)
    else()
      set_target_properties(${lib} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    endif()
  endif()
endforeach()
# A shared build: the program finds the libraries in ../lib wherever it is installed, and the
# engine finds the platform library beside it (a program's own search path does not reach the
# libraries its libraries need). The Debian package then carries their shlibs file.
if(BUILD_SHARED_LIBS)
  set_target_properties(kevsan PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(engine PROPERTIES INSTALL_RPATH "$ORIGIN")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()

# What a program using the engine includes, with the headers these include in turn. Every
# other header of engine/ and platform/ is internal to the engine and is not installed. The
# relative paths are kept, so that the same #include lines work in the tree and installed.
set(KEVSAN_PUBLIC_HEADERS
    engine/engine_state.h      # status values and engine-wide settings
    engine/status.h            # result codes and their meanings
    engine/startup.h           # StartEngine, StopEngine
    engine/dos_file.h          # file names of the DOS file layer
    engine/indexed_file.h      # KeyDescriptor, the handle
    engine/open_close.h        # make, open, close and flush an indexed file
    engine/records.h           # fixed-length records, lock state of a shared file
    engine/var_records.h       # variable-length records
    engine/btree/btree.h       # AddKey, DeleteKey, the key order
    engine/btree/key_walk.h    # FirstKey, NextKey
    platform/netware_shell.h   # the replaceable NetWare shell of network type 1
)
foreach(header ${KEVSAN_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kevsan/${dir}
          COMPONENT development)
endforeach()

install(TARGETS engine platform EXPORT KevsanEngineTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT program
                NAMELINK_COMPONENT development)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KevsanEngine)
install(EXPORT KevsanEngineTargets NAMESPACE Kevsan:: DESTINATION ${config_dir}
        COMPONENT development)
configure_package_config_file(packaging/KevsanEngineConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/KevsanEngineConfig.cmake
                              INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KevsanEngineConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KevsanEngineConfig.cmake
              ${CMAKE_BINARY_DIR}/KevsanEngineConfigVersion.cmake
        DESTINATION ${config_dir} COMPONENT development)

# The pkg-config file finds the prefix from its own place, so an installed tree may be moved
# (or staged under DESTDIR) and still be used as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KEVSAN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(KEVSAN_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
configure_file(packaging/kevsan-engine.pc.in ${CMAKE_BINARY_DIR}/kevsan-engine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kevsan-engine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# ---- The program ------------------------------------------------------------------------------
install(TARGETS kevsan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES docs/kevsan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

# ---- Debian package of the program (cpack -G DEB, or make deb) --------------------------------
# Only the program component goes in: the binary and its page (and, in a shared build, the two
# libraries it runs on). The pre-build script puts the page and the changelog in their
# compressed form and adds the copyright file, as Debian packages carry them.
set(KEVSAN_DEB_MAINTAINER "KEVSAN maintainers <kevsan@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kevsan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KEVSAN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEVSAN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rebuild the listing database of a BBS CD-ROM door")
# Lines of the extended description stay within 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "KEVSAN rebuilds the listing database of one CD-ROM of a bulletin-board"
       "CD-ROM door: it salvages every record that can still be read into a fresh"
       "data file, rebuilds the three B-tree indexes and writes what was beyond"
       "salvage to a problem report. The files it reads and writes are the door's"
       "own, byte for byte.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kevsan;program;/")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian/prepare.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by the pre-build script (every CPACK_ variable reaches CPack).
set(CPACK_KEVSAN_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(CPACK_KEVSAN_MANDIR ${CMAKE_INSTALL_MANDIR})
include(CPack)

# ---- Tests of the installed tree and of the package --------------------------------------------
# Not in sanitizer or fuzzing builds: the installed libraries would carry the instrumentation
# that a plain program built against them does not link.
if(KEVSAN_TESTS AND NOT KEVSAN_SANITIZE AND NOT KEVSAN_FUZZ)
  add_test(NAME install_and_example
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER})
  add_test(NAME debian_package
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/deb_test.sh ${CMAKE_BINARY_DIR}
                   ${PROJECT_VERSION} $<IF:$<BOOL:${BUILD_SHARED_LIBS}>,shared,static>)
  # Both install from this build tree, which keeps one install manifest.
  set_tests_properties(install_and_example debian_package PROPERTIES
                       TIMEOUT 300 RESOURCE_LOCK kevsan_install SKIP_RETURN_CODE 77)
endif()
