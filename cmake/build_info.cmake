# Writes vexa_build_info.h into the build tree with the values this build is
# made with: the project version, the build date, the compiler with its
# version and flags, the loader flags, the host and the builder. The -v
# output and the usage lines print them; an empty value is left out there.

# The distribution location is the folder where the install puts the FAQ and
# vexa_man, under the install prefix, unless it is set.
set(VEXA_LOCATION "" CACHE STRING
    "Distribution location printed by -v and the usage (file names are appended; empty: the installed documentation folder)")
if(VEXA_LOCATION STREQUAL "")
  set(vexa_bi_location "${CMAKE_INSTALL_FULL_DOCDIR}/")
else()
  set(vexa_bi_location "${VEXA_LOCATION}")
endif()
set(VEXA_BUILD_COMMENT "" CACHE STRING "Builder's comment printed by -v")

# A text as the body of a C string literal.
function(vexa_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP vexa_bi_date "%Y-%m-%d %H:%M:%S UTC" UTC)

set(vexa_bi_builder "$ENV{USER}")
if(vexa_bi_builder STREQUAL "")
  set(vexa_bi_builder "$ENV{LOGNAME}")
endif()
if(vexa_bi_builder STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE vexa_bi_builder
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
cmake_host_system_information(RESULT vexa_bi_host QUERY HOSTNAME)

string(TOUPPER "${CMAKE_BUILD_TYPE}" vexa_bi_type)
get_directory_property(vexa_bi_options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
get_directory_property(vexa_bi_link_options DIRECTORY ${CMAKE_SOURCE_DIR} LINK_OPTIONS)
string(REPLACE ";" " " vexa_bi_options "${vexa_bi_options}")
string(REPLACE ";" " " vexa_bi_link_options "${vexa_bi_link_options}")
string(STRIP "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vexa_bi_type}} ${vexa_bi_options}"
       vexa_bi_cflags)
string(STRIP "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${vexa_bi_type}} ${vexa_bi_link_options}"
       vexa_bi_ldflags)

set(vexa_bi_config "build type ${CMAKE_BUILD_TYPE}")
if(VEXA_SANITIZE)
  string(APPEND vexa_bi_config ", sanitizers")
endif()
if(VEXA_FUZZ)
  string(APPEND vexa_bi_config ", fuzzing")
endif()

set(vexa_bi_header "// Written by the build; do not edit.\n")
foreach(pair
    "REVISION|${PROJECT_VERSION}"
    "LOCATION|${vexa_bi_location}"
    "CONFIGURATION|${vexa_bi_config}"
    "DATE|${vexa_bi_date}"
    "BUILDER|${vexa_bi_builder}"
    "HOST|${vexa_bi_host}"
    "COMMENT|${VEXA_BUILD_COMMENT}"
    "COMPILER|${CMAKE_CXX_COMPILER}"
    "COMPILER_VERSION|${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
    "COMPILER_FLAGS|${vexa_bi_cflags}"
    "LOADER_FLAGS|${vexa_bi_ldflags}"
    "SYSTEM|${CMAKE_SYSTEM} ${CMAKE_SYSTEM_PROCESSOR}")
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} key)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${pair}" ${bar} -1 value)
  vexa_c_string(value "${value}")
  string(APPEND vexa_bi_header "#define VEXA_BI_${key} \"${value}\"\n")
endforeach()

set(vexa_bi_dir ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${vexa_bi_dir}/vexa_build_info.h CONTENT "${vexa_bi_header}"
     @ONLY)
target_include_directories(vexa_core PRIVATE ${vexa_bi_dir})

