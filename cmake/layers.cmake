# One static library per folder of src/, bottom to top. Each folder compiles
# against an include root that holds only its own folder and the folders below
# it (symbolic links into src/), and links only the library just below it, so
# an include of a folder above fails to compile and a call into one fails to
# link. The include-direction test states the same order in words.
set(NODEHARBOR_LAYERS util platform settings net nodes cores system health traffic update remote ops http app)

# The version text lives in its own archive so that a test build can link
# another definition of it ahead of the archive (nodeharbor_next).
add_library(nodeharbor_version STATIC ${CMAKE_BINARY_DIR}/generated/version.cpp)
target_include_directories(nodeharbor_version PRIVATE ${CMAKE_BINARY_DIR}/generated)

set(below "")
set(visible "")
foreach(layer IN LISTS NODEHARBOR_LAYERS)
  list(APPEND visible ${layer})
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS visible)
    set(link ${root}/${folder})
    set(target "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} target)
    endif()
    # A build folder reused for another checkout points its links anew.
    if(NOT target STREQUAL "${CMAKE_SOURCE_DIR}/src/${folder}")
      file(REMOVE ${link})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  # One platform layer per build: windows/ for the mingw-w64 cross-build
  # (scripts/build-windows.sh, tested by scripts/test-windows.sh).
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "/src/platform/posix/")
  else()
    list(FILTER sources EXCLUDE REGEX "/src/platform/windows/")
  endif()
  if(layer STREQUAL "http")
    list(APPEND sources ${WEB_CPP})
  endif()

  add_library(nodeharbor_${layer} STATIC ${sources})
  target_include_directories(nodeharbor_${layer} PRIVATE ${root} ${CMAKE_BINARY_DIR}/generated)
  if(below)
    target_link_libraries(nodeharbor_${layer} PUBLIC nodeharbor_${below})
  else()
    target_compile_definitions(nodeharbor_${layer} PUBLIC BOOST_ASIO_NO_DEPRECATED)
    target_link_libraries(nodeharbor_${layer} PUBLIC
      nodeharbor_version Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl SQLite::SQLite3
      LibArchive::LibArchive fmt::fmt nlohmann_json::nlohmann_json tl::expected Boost::boost
      LibYAML::LibYAML)
  endif()
  set(below ${layer})
endforeach()

# Everything above src/ (the program's main, tests, benchmarks, tools) sees
# every folder.
add_library(nodeharbor_lib INTERFACE)
target_include_directories(nodeharbor_lib INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(nodeharbor_lib INTERFACE nodeharbor_${below})
