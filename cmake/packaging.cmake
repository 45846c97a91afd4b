# Install rules and packages: the program (component Runtime), the local emulator (Emulator) and
# the SDK as the CMake package AdapterSDK (Development). `cmake --install build --prefix P`
# installs all three; `cpack` in the build tree makes one Debian package of each, or on Windows
# a ZIP of the program and its manual as text.
include(CMakePackageConfigHelpers)

set(QA_MAINTAINER "Quendra Artifacts Uploader developers <uploader-dev@quendra.example.com>")
set(QA_RUNTIME_PACKAGE quendra-artifacts-uploader)
set(QA_DEVELOPMENT_PACKAGE quendra-adapter-sdk-dev)
set(QA_EMULATOR_PACKAGE qtm-emulator)
set(QA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/AdapterSDK)

# The SDK: libraries and headers are installed by qa_library; here the package files.
install(EXPORT AdapterSDKTargets NAMESPACE AdapterSDK:: DESTINATION ${QA_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(cmake/AdapterSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/AdapterSDKConfig.cmake INSTALL_DESTINATION ${QA_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor version may change the SDK's interfaces.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/AdapterSDKConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/AdapterSDKConfig.cmake
  ${PROJECT_BINARY_DIR}/AdapterSDKConfigVersion.cmake cmake/Findutf8proc.cmake
  DESTINATION ${QA_CMAKE_PACKAGE_DIR} COMPONENT Development)

set(CPACK_PACKAGE_NAME ${QA_RUNTIME_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Quendra Artifacts Uploader developers")
set(CPACK_PACKAGE_CONTACT ${QA_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One folder: the program, its manual page rendered as plain text, the README.
  find_program(QA_GROFF groff REQUIRED)
  set(manual ${PROJECT_BINARY_DIR}/man/quendra-artifacts-uploader)
  configure_file(doc/quendra-artifacts-uploader.1.in ${manual}.1 @ONLY)
  add_custom_command(OUTPUT ${manual}.txt
    COMMAND ${QA_GROFF} -man -Tascii -P-cbou ${manual}.1 > ${manual}.txt DEPENDS ${manual}.1)
  add_custom_target(qa_docs ALL DEPENDS ${manual}.txt)
  install(TARGETS quendra-artifacts-uploader RUNTIME DESTINATION . COMPONENT Runtime)
  install(TARGETS qtm-emulator RUNTIME DESTINATION . COMPONENT Emulator)
  install(FILES ${manual}.txt README.md DESTINATION . COMPONENT Runtime)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL Runtime)
  set(CPACK_PACKAGE_FILE_NAME ${QA_RUNTIME_PACKAGE}-${PROJECT_VERSION}-windows-x64)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  include(CPack)
  return()
endif()

install(TARGETS quendra-artifacts-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT Runtime)
install(TARGETS qtm-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Emulator)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QA_RUNTIME_PACKAGE}
  COMPONENT Runtime)
install(FILES tools/emulator/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QA_EMULATOR_PACKAGE} COMPONENT Emulator)

# Manual pages and changelogs are installed compressed, as Debian keeps them; gzip -n leaves
# the name and time out, so the same sources give the same bytes.
find_program(QA_GZIP gzip REQUIRED)
set(QA_RELEASE_DATE "Mon, 21 Dec 2026 12:00:00 +0000")
set(QA_GENERATED)
function(qa_gzip src out)
  add_custom_command(OUTPUT ${out} COMMAND ${QA_GZIP} -9nc ${src} > ${out} DEPENDS ${src})
  set(QA_GENERATED ${QA_GENERATED} ${out} PARENT_SCOPE)
endfunction()

set(man ${PROJECT_BINARY_DIR}/man)
foreach(page quendra-artifacts-uploader.1 qtm-emulator.1)
  configure_file(doc/${page}.in ${man}/${page} @ONLY)
  qa_gzip(${man}/${page} ${man}/${page}.gz)
endforeach()
install(FILES ${man}/quendra-artifacts-uploader.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT Runtime)
install(FILES ${man}/qtm-emulator.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT Emulator)

# Every package carries its copyright file and changelog in its own doc directory.
foreach(component Runtime Development Emulator)
  string(TOUPPER ${component} upper)
  set(QA_PACKAGE ${QA_${upper}_PACKAGE})
  set(doc ${PROJECT_BINARY_DIR}/doc/${QA_PACKAGE})
  configure_file(doc/changelog.in ${doc}/changelog @ONLY)
  qa_gzip(${doc}/changelog ${doc}/changelog.gz)
  install(FILES doc/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QA_PACKAGE} COMPONENT ${component})
endforeach()
add_custom_target(qa_docs ALL DEPENDS ${QA_GENERATED})

set(CPACK_COMPONENTS_ALL Runtime Development Emulator)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_FILE_NAME ${QA_RUNTIME_PACKAGE}-${PROJECT_VERSION})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "upload captured artifacts to the Quendra test manager
One step of a CI pipeline driven by the Tarnel orchestrator: for every
test named in the pipeline's JSON state file it waits until the Quendra
test manager awaits the capture, uploads the test's artifact file to a
signed URL, resumes the test and records the upload in the state file.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QA_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libcurl4-openssl-dev | libcurl-dev, libssl-dev, nlohmann-json3-dev, libfmt-dev, libutf8proc-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "SDK for writing Tarnel pipeline adapters in C++
Static libraries, headers and the CMake package AdapterSDK (use it with
find_package(AdapterSDK CONFIG REQUIRED)): the adapter runtime with its
state file, model mode and in-memory runtime, the service API client on
libcurl with the file uploader, and logging.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME ${QA_EMULATOR_PACKAGE})
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "local stand-in for the Quendra test manager and storage
Serves the test manager requests and the signed-URL uploads of
quendra-artifacts-uploader on 127.0.0.1, scripted by a JSON scenario,
and records what it received, so that pipeline authors can try their
set-up on their own machine.")
include(CPack)
