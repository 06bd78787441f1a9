# Warnings for every target of the project.
add_library(orbel_warnings INTERFACE)
target_compile_options(orbel_warnings INTERFACE -Wall -Wextra)
if(ORBEL_WERROR)
  target_compile_options(orbel_warnings INTERFACE -Werror)
endif()

# Warnings plus the chosen sanitizers, for the agent and its tests. Helper
# programs that only stand in for outside servers take the warnings alone.
add_library(orbel_flags INTERFACE)
target_link_libraries(orbel_flags INTERFACE orbel_warnings)

if(NOT ORBEL_SANITIZE STREQUAL "")
  # g++ 12 reports false "maybe uninitialized" warnings inside the standard library under sanitizers.
  target_compile_options(orbel_flags INTERFACE -Wno-error=maybe-uninitialized)
endif()
if(ORBEL_SANITIZE STREQUAL "address")
  target_compile_options(orbel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(orbel_flags INTERFACE -fsanitize=address,undefined)
elseif(ORBEL_SANITIZE STREQUAL "thread")
  target_compile_options(orbel_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orbel_flags INTERFACE -fsanitize=thread)
  # librdkafka's C11 threads and locks, forwarded to the pthread calls TSan intercepts.
  add_library(orbel_tsan_c11_threads SHARED ${PROJECT_SOURCE_DIR}/src/platform/linux/TsanC11Threads.cpp)
  target_link_libraries(orbel_tsan_c11_threads PRIVATE orbel_warnings Threads::Threads)
  target_link_libraries(orbel_flags INTERFACE orbel_tsan_c11_threads)
elseif(NOT ORBEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORBEL_SANITIZE must be empty, address or thread")
endif()

# Adds a static library for one subsystem folder.
function(orbel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC orbel_flags ${ARG_DEPENDS})
endfunction()
