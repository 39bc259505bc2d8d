# Libraries of the Windows edition (cross-built with mingw-w64 by
# scripts/build-windows.sh): everything links statically, so nodeharbor.exe
# needs no DLL beside it.

# Header-only libraries, from a folder holding just their headers.
if(NOT NODEHARBOR_WINDOWS_HEADERS)
  message(FATAL_ERROR "NODEHARBOR_WINDOWS_HEADERS: the folder of the header-only libraries (see scripts/build-windows.sh)")
endif()
foreach(target fmt::fmt nlohmann_json::nlohmann_json tl::expected Boost::boost)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${NODEHARBOR_WINDOWS_HEADERS})
endforeach()
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# The static libraries' own dependencies, which their import targets do not
# carry: zlib and CNG for libarchive, the system libraries of OpenSSL.
find_library(NODEHARBOR_ZLIB NAMES libz.a REQUIRED)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${NODEHARBOR_ZLIB} bcrypt)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# Wide-character Windows API.
add_compile_definitions(UNICODE _UNICODE)
# Asio's sockets, interface addresses, the tray (shell and window API).
link_libraries(ws2_32 mswsock iphlpapi shell32 user32)
add_link_options(-static)

# libyaml is linked in statically: its header must not ask for DLL imports.
set_property(TARGET LibYAML::LibYAML APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS YAML_DECLARE_STATIC)
