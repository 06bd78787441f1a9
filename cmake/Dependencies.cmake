# Every dependency comes from Debian packages (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup program_options filesystem thread date_time system)
find_package(nlohmann_json 3 REQUIRED)

# Debian's Boost ships shared libraries; its Boost.Log is built with the native syslog back end.
add_library(orbel_boost INTERFACE)
target_link_libraries(orbel_boost INTERFACE Boost::log Boost::log_setup Boost::program_options
                      Boost::filesystem Boost::thread Boost::date_time Boost::system
                      Threads::Threads)
target_compile_definitions(orbel_boost INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK
                           BOOST_LOG_USE_NATIVE_SYSLOG)

find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)

# ZooKeeper's multi-threaded C client; THREADED enables its synchronous calls.
find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
find_library(ZOOKEEPER_LIBRARY zookeeper_mt REQUIRED)
add_library(orbel_zookeeper_c INTERFACE)
target_include_directories(orbel_zookeeper_c INTERFACE ${ZOOKEEPER_INCLUDE_DIR})
target_link_libraries(orbel_zookeeper_c INTERFACE ${ZOOKEEPER_LIBRARY} Threads::Threads)
target_compile_definitions(orbel_zookeeper_c INTERFACE THREADED)

# valijson (header-only JSON Schema validation); it reports errors by exception
# only with VALIJSON_USE_EXCEPTIONS, otherwise it aborts the process.
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp)
if(NOT VALIJSON_INCLUDE_DIR)
  message(FATAL_ERROR "valijson headers (valijson/validator.hpp) not found: install libvalijson-dev "
                      "(scripts/install-deps.sh)")
endif()
add_library(orbel_valijson INTERFACE)
target_include_directories(orbel_valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})
target_compile_definitions(orbel_valijson INTERFACE VALIJSON_USE_EXCEPTIONS=1)
