# translate_fuzz: an adapter's output through a session's reader (see
# translate_fuzz.cpp). Unlike json_fuzz it needs Boost's headers and compiles
# Asio's implementation in, as the agent sources use Asio's types; no adapter
# process is ever started. Included by CMakeLists.txt after json_fuzz, whose
# flags and libFuzzer runtime it shares.
set(radu_translate_fuzz_sources
    translate_fuzz.cpp ${radu_base_sources} ${RADU_ROOT}/src/rt/asio_impl.cpp
    ${RADU_ROOT}/src/rt/blocking.cpp ${RADU_ROOT}/src/rt/detached.cpp
    ${RADU_ROOT}/src/rt/process.cpp ${RADU_ROOT}/src/rt/reaper.cpp
    ${RADU_ROOT}/src/rt/runtime.cpp ${RADU_ROOT}/src/rt/time.cpp
    ${RADU_ROOT}/src/agent/acp.cpp ${RADU_ROOT}/src/agent/adapter.cpp
    ${RADU_ROOT}/src/agent/event_log.cpp ${RADU_ROOT}/src/agent/events.cpp
    ${RADU_ROOT}/src/agent/manager.cpp
    ${RADU_ROOT}/src/agent/translate.cpp)
add_executable(translate_fuzz ${radu_translate_fuzz_sources})
target_include_directories(translate_fuzz PRIVATE ${RADU_ROOT}/src)
target_compile_definitions(translate_fuzz PRIVATE RADU_VERSION="fuzz" RADU_TARGET_MACHINE="fuzz"
                                                  BOOST_ASIO_NO_DEPRECATED
                                                  BOOST_ASIO_SEPARATE_COMPILATION)
target_compile_options(translate_fuzz PRIVATE ${RADU_FUZZ_COMPILE_FLAGS})
target_link_options(translate_fuzz PRIVATE ${RADU_FUZZ_LINK_FLAGS})
target_link_libraries(translate_fuzz PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto
                                             Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_sources(translate_fuzz PRIVATE $<TARGET_OBJECTS:radu_gcc_coverage>)
  add_dependencies(translate_fuzz radu_libfuzzer_runtime)
  set_property(TARGET translate_fuzz APPEND PROPERTY LINK_DEPENDS ${radu_libfuzzer})
  target_link_libraries(translate_fuzz PRIVATE ${radu_libfuzzer})
endif()
